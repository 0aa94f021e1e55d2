// Code addresses: far pointers, and the registry that gives the program's routines real-mode
// addresses so that they can sit in the interrupt vector table and be called through it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pc {

// A real-mode far pointer, laid out as an interrupt vector is: offset first, then segment.
struct FarPtr {
  std::uint16_t offset = 0;
  std::uint16_t segment = 0;

  bool is_null() const { return offset == 0 && segment == 0; }
  friend bool operator==(const FarPtr&, const FarPtr&) = default;
};

std::string format_far(FarPtr p);  // "SSSS:OOOO"

using Routine = void (*)();

// The far address of a routine of the program. A routine keeps the address it was first given,
// in the program's code segment; `name` is what traces and fault messages call it.
FarPtr code_address(Routine routine, std::string_view name);

// Places a routine at a fixed address (the BIOS's entry points). Throws if the address is taken.
void place_routine(Routine routine, std::string_view name, FarPtr at);

// The routine at a far address, or nullptr when no code lives there.
Routine routine_at(FarPtr p);

// The name a routine was registered under, or "" when none lives at that address.
std::string_view routine_name(FarPtr p);

inline constexpr std::uint16_t kProgramCodeSegment = 0x1000;
inline constexpr std::uint16_t kBiosSegment = 0xF000;

// The processor stopped: it was sent to an address that holds no code, or the program can never
// go on. Carries a message that says what happened and where.
class CpuFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls the handler at `target` the way the processor enters an interrupt handler: the flags are
// pushed ahead of a far call, and the handler's return from interrupt pops them again. A null or
// unknown target is a CpuFault.
void call_interrupt_handler(FarPtr target);

}  // namespace pc
