// A field that an interrupt handler shares with the foreground. On the PC such a field is a byte
// or a word that one MOV reads or writes whole; here each load and each store is one step of the
// emulated CPU, so an interrupt can come between two accesses but never inside one. This is the
// stand-in for `volatile` in a DOS driver: every access really happens, in program order.
#pragma once

#include <type_traits>

namespace pc {

void shared_access_step(bool store);  // defined by the machine

template <typename T>
class Shared {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 2, "a shared field is one byte or one word");

 public:
  constexpr Shared() = default;
  constexpr explicit Shared(T value) : value_(value) {}

  T load() const {
    shared_access_step(false);
    return value_;
  }
  void store(T value) {
    shared_access_step(true);
    value_ = value;
  }

  // For tests and the debugger's view of memory: no step, no interrupt.
  T peek() const { return value_; }
  void poke(T value) { value_ = value; }

 private:
  T value_{};
};

}  // namespace pc
