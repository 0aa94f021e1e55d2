// A far end for tests and scripts: sends what it is told, when it is told, at the line's rate,
// and keeps every character the PC sent it with the time its stop bit ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uart.h"

namespace pc {

class ScriptedPeer : public FarEnd {
 public:
  struct Received {
    std::uint8_t byte;
    Time at;
  };

  void attached(Uart& uart) override { uart_ = &uart; }
  void byte_from_pc(std::uint8_t byte, Time at) override { received_.push_back({byte, at}); }

  // Sends now, or from `start` on: one character after another, back to back.
  void send(std::string_view bytes);
  void send_at(Time start, std::string_view bytes);

  const std::vector<Received>& received() const { return received_; }
  std::string received_bytes() const;
  void clear_received() { received_.clear(); }
  Uart& uart() const;

 private:
  Uart* uart_ = nullptr;
  std::vector<Received> received_;
};

}  // namespace pc
