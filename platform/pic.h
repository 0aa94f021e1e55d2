// The first 8259A programmable interrupt controller, as the BIOS leaves it on a PC: edge-triggered
// lines 0 to 7 delivered through vectors 08h to 0Fh, fixed priority with line 0 highest,
// interrupt mask register at port 0x21, commands (end of interrupt, register read select) at 0x20.
// Reinitialising the controller (ICW1 to ICW4) is not modelled: the BIOS has done it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/device.h"

namespace pc {

class Pic : public IoDevice {
 public:
  static constexpr std::uint16_t kCommandPort = 0x20;
  static constexpr std::uint16_t kMaskPort = 0x21;
  static constexpr std::uint8_t kVectorBase = 0x08;
  static constexpr std::uint8_t kMaskAfterBios = 0xB8;  // timer, keyboard, cascade, IRQ 6 open
  static constexpr std::uint8_t kNonSpecificEoi = 0x20;
  static constexpr std::uint8_t kSpuriousLine = 7;

  // A device drives line `line` through its own output `source` (COM1 and COM3 share IRQ 4).
  // A rising edge of the line requests an interrupt; a line that falls before the request has
  // been acknowledged withdraws it.
  void set_input(int line, int source, bool high);

  // INTR: an unmasked request that outranks every line in service.
  bool request_pending() const;

  // INTA: moves the winning request into service and gives its vector. With no request left it
  // gives the spurious vector of line 7 without setting the in-service bit.
  std::uint8_t acknowledge();

  std::uint8_t irr() const { return irr_; }
  std::uint8_t isr() const { return isr_; }
  std::uint8_t imr() const { return imr_; }
  int line_of_last_acknowledge() const { return last_line_; }

  std::uint8_t read(std::uint16_t port, bool& changed) override;
  void write(std::uint16_t port, std::uint8_t value) override;

 private:
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = kMaskAfterBios;
  std::array<std::uint8_t, 8> sources_high_{};  // per line, one bit per driving output
  bool read_isr_ = false;                       // OCW3 register read select
  int last_line_ = 0;
};

}  // namespace pc
