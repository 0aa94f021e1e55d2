// The CPU's count register. A wait bounded by a count of turns, as LOOP counts them down in CX,
// changes that register at every turn: it is no idle spin, so the machine must not warp over it,
// and the wait lasts just the steps that its turns take.
#pragma once

#include <cstdint>

namespace pc {

void count_register_changed();  // defined by the machine

class TurnCount {
 public:
  explicit TurnCount(std::uint16_t turns) : left_(turns) {}

  // Takes one turn; false once none is left.
  bool take() {
    if (left_ == 0) return false;
    --left_;
    count_register_changed();
    return true;
  }

 private:
  std::uint16_t left_;
};

}  // namespace pc
