// A simulated fiscal printer on the far end of a COM line. What the PC sends goes into the
// printer's input buffer, from which the print head takes one character at a time at its own
// modest pace. When the buffer is three quarters full the printer sends XOFF, and when printing
// has drained it to a quarter, XON. Bytes that find the buffer full are lost, as on the real
// device when the PC ignores XOFF. Whatever else the printer is to say (its answers) it is told
// with send().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/time.h"
#include "platform/uart.h"

namespace pc {

class Machine;

class SimulatedPrinter : public FarEnd {
 public:
  struct Options {
    std::size_t buffer_size = 128;
    Time print_time = 5 * kMillisecond;  // one character printed: 200 characters a second
  };

  static constexpr std::uint8_t kXon = 0x11;
  static constexpr std::uint8_t kXoff = 0x13;

  SimulatedPrinter(Machine& machine, Options options);
  explicit SimulatedPrinter(Machine& machine) : SimulatedPrinter(machine, Options{}) {}

  void attached(Uart& uart) override { uart_ = &uart; }
  void byte_from_pc(std::uint8_t byte, Time at) override;

  // The printer sends these bytes, the first start bit at `start` or as soon as its line is free.
  void send(std::string_view bytes, Time start);

  std::string take_received();  // every byte that arrived since the last take, lost ones included
  const std::string& printed() const { return printed_; }
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t lost() const { return lost_; }
  bool holding() const { return holding_; }  // XOFF sent, XON not yet

 private:
  void print_one(Time at);
  Uart& uart() const;

  Machine& machine_;
  Options options_;
  Uart* uart_ = nullptr;
  std::deque<std::uint8_t> buffer_;
  std::string received_, printed_;
  std::size_t lost_ = 0;
  bool holding_ = false, printing_ = false;
};

}  // namespace pc
