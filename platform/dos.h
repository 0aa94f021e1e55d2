// The two MS-DOS services the link uses: interrupt 21h, function 35h (get interrupt vector) and
// function 25h (set interrupt vector). Each call is one step of the CPU; a set is a single store of
// the whole far pointer, so an interrupt reaches either the old handler or the new one.
#pragma once

#include <cstdint>

#include "platform/code.h"

namespace dos {

pc::FarPtr get_vector(std::uint8_t vector);                // AH=35h, AL=vector -> ES:BX
void set_vector(std::uint8_t vector, pc::FarPtr handler);  // AH=25h, AL=vector, DS:DX=handler

}  // namespace dos
