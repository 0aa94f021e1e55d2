/*
 * Latches level changes on eight input lines as interrupt requests and picks the one to deliver. A
 * rising line sets its bit in irr_, acknowledge moves the winning unmasked bit to isr_, and there
 * it holds back its own line and those of lower priority until an end-of-interrupt command written
 * to the command port clears it.
 */
#include "platform/pic.h"

#include <bit>

namespace pc {

namespace {

constexpr std::uint8_t kIcw1Bit = 0x10;
constexpr std::uint8_t kOcw3Bit = 0x08;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;
constexpr std::uint8_t kSpecificEoi = 0x60;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x01;

// The lowest set bit wins. An empty set gives 8, below every real line, so with nothing in service
// any unmasked request passes the comparison in request_pending.
int highest_priority(std::uint8_t bits) { return bits == 0 ? 8 : std::countr_zero(bits); }

}  // namespace

void Pic::set_input(int line, int source, bool high) {
  const std::uint8_t line_bit = static_cast<std::uint8_t>(1u << line);
  const bool was_high = sources_high_[line] != 0;
  if (high)
    sources_high_[line] |= static_cast<std::uint8_t>(1u << source);
  else
    sources_high_[line] &= static_cast<std::uint8_t>(~(1u << source));
  const bool is_high = sources_high_[line] != 0;
  // A second source joining a line that is already high makes no edge and so no new request.
  if (is_high && !was_high) irr_ |= line_bit;
  if (!is_high) irr_ &= static_cast<std::uint8_t>(~line_bit);
}

bool Pic::request_pending() const {
  const std::uint8_t requests = irr_ & static_cast<std::uint8_t>(~imr_);
  return requests != 0 && highest_priority(requests) < highest_priority(isr_);
}

std::uint8_t Pic::acknowledge() {
  if (!request_pending()) {
    last_line_ = kSpuriousLine;
    return kVectorBase + kSpuriousLine;
  }
  const int line = highest_priority(irr_ & static_cast<std::uint8_t>(~imr_));
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
  irr_ &= static_cast<std::uint8_t>(~bit);
  isr_ |= bit;
  last_line_ = line;
  return static_cast<std::uint8_t>(kVectorBase + line);
}

std::uint8_t Pic::read(std::uint16_t port, bool& changed) {
  changed = false;
  if (port == kMaskPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::write(std::uint16_t port, std::uint8_t value) {
  if (port == kMaskPort) {
    imr_ = value;
    return;
  }
  if (value & kIcw1Bit) return;  // initialisation: left as the BIOS set it up
  if (value & kOcw3Bit) {
    // The selection lasts until the next such command: 0x0B makes command-port reads return isr_,
    // 0x0A irr_.
    if (value & kOcw3ReadRegister) read_isr_ = (value & kOcw3ReadIsr) != 0;
    return;
  }
  const std::uint8_t command = value & kOcw2CommandMask;
  if (command == kNonSpecificEoi) {
    if (isr_ != 0) isr_ &= static_cast<std::uint8_t>(~(1u << highest_priority(isr_)));
  } else if (command == kSpecificEoi) {
    isr_ &= static_cast<std::uint8_t>(~(1u << (value & 7)));
  }
}

}  // namespace pc
