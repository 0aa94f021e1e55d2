/*
 * Plays a printer with a bounded input buffer and XON/XOFF flow control. byte_from_pc fills the
 * buffer and starts a chain of timed print_one events, each printing one character and scheduling
 * the next until the buffer is empty. The printer must be attached to a line before it sends
 * anything.
 */
#include "platform/printer.h"

#include "platform/code.h"
#include "platform/machine.h"

namespace pc {

namespace {
void send_control(Uart& uart, std::uint8_t code, Time at) {
  const char byte = static_cast<char>(code);
  uart.send_from_far_end(std::string_view(&byte, 1), at);
}
}  // namespace

SimulatedPrinter::SimulatedPrinter(Machine& machine, Options options)
    : machine_(machine), options_(options) {}

Uart& SimulatedPrinter::uart() const {
  if (uart_ == nullptr) throw CpuFault("the printer hangs on no line");
  return *uart_;
}

void SimulatedPrinter::byte_from_pc(std::uint8_t byte, Time at) {
  received_ += static_cast<char>(byte);
  if (buffer_.size() >= options_.buffer_size) {
    ++lost_;
    return;
  }
  buffer_.push_back(byte);
  // With the default 128 bytes, XOFF goes out at 96 and XON at 32; the gap keeps the two from
  // alternating with every byte.
  if (!holding_ && buffer_.size() * 4 >= options_.buffer_size * 3) {
    holding_ = true;
    send_control(uart(), kXoff, at);
  }
  // printing_ means that a print_one is already scheduled, so a second chain never starts and
  // front() there always finds a byte.
  if (!printing_) {
    printing_ = true;
    machine_.schedule(at + options_.print_time, [this](Time t) { print_one(t); });
  }
}

void SimulatedPrinter::print_one(Time at) {
  printed_ += static_cast<char>(buffer_.front());
  buffer_.pop_front();
  if (holding_ && buffer_.size() * 4 <= options_.buffer_size) {
    holding_ = false;
    send_control(uart(), kXon, at);
  }
  printing_ = !buffer_.empty();
  if (printing_) machine_.schedule(at + options_.print_time, [this](Time t) { print_one(t); });
}

void SimulatedPrinter::send(std::string_view bytes, Time start) { uart().send_from_far_end(bytes, start); }

std::string SimulatedPrinter::take_received() {
  std::string out;
  out.swap(received_);
  return out;
}

}  // namespace pc
