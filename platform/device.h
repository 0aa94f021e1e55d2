// A device on the PC's I/O bus, decoded at a range of port addresses.
#pragma once

#include <cstdint>

namespace pc {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // `changed` is set when the read itself changed the device (an IN that clears a status bit).
  virtual std::uint8_t read(std::uint16_t port, bool& changed) = 0;
  virtual void write(std::uint16_t port, std::uint8_t value) = 0;
};

}  // namespace pc
