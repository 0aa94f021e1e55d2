// Port I/O of the emulated PC: IN and OUT on the ISA bus. Each access is one step of the CPU, at
// which a pending interrupt may be taken before the access.
#pragma once

#include <cstdint>

namespace pc {

std::uint8_t inb(std::uint16_t port);
void outb(std::uint16_t port, std::uint8_t value);

}  // namespace pc
