// An 8250/16450 UART as wired on a PC COM port, with the serial line to whatever hangs on its far
// end. Register map relative to the base address (DLAB is line control bit 7):
//   +0  receiver buffer (read) / transmitter holding (write); divisor latch low while DLAB
//   +1  interrupt enable; divisor latch high while DLAB
//   +2  interrupt identification (read only; no FIFO)
//   +3  line control   +4 modem control   +5 line status   +6 modem status   +7 scratch
// The printer's cable carries only TxD, RxD and ground: no modem status line is driven, so the
// modem status register reads 0. Loop-back (modem control bit 4) is stored but not acted on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "platform/device.h"
#include "platform/time.h"

namespace pc {

class Machine;
class Uart;

namespace uart {
inline constexpr std::uint16_t kData = 0, kInterruptEnable = 1, kInterruptId = 2, kLineControl = 3,
                               kModemControl = 4, kLineStatus = 5, kModemStatus = 6, kScratch = 7;
inline constexpr std::uint8_t kLcrDivisorLatch = 0x80;
inline constexpr std::uint8_t kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrErrors = 0x1E,
                              kLsrThrEmpty = 0x20, kLsrTransmitterEmpty = 0x40;
inline constexpr std::uint8_t kIerReceivedData = 0x01, kIerThrEmpty = 0x02, kIerLineStatus = 0x04,
                              kIerModemStatus = 0x08;
inline constexpr std::uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut2 = 0x08;
inline constexpr std::uint8_t kIirNone = 0x01, kIirLineStatus = 0x06, kIirReceivedData = 0x04,
                              kIirThrEmpty = 0x02, kIirModemStatus = 0x00;
}  // namespace uart

// The word format and speed that the UART's divisor and line control give.
struct LineSettings {
  std::uint16_t divisor = 0;  // 0 acts as 65,536
  std::uint8_t line_control = 0;

  unsigned data_bits() const { return 5u + (line_control & 0x03u); }
  bool parity() const { return (line_control & 0x08) != 0; }
  bool odd_parity() const { return (line_control & 0x10) == 0; }
  // Stop bits in halves: 2 for one, 3 for one and a half (5 data bits), 4 for two.
  unsigned stop_half_bits() const;
  double bits_per_second() const;
  Time bit_time() const;
  Time frame_time() const;  // start, data, parity and stop bits of one character
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// What hangs on the far end of a COM port's line: a scripted peer, a printer, a host device.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  virtual void attached(Uart& /*uart*/) {}
  // A whole character from the PC has arrived (its stop bit ended at `at`).
  virtual void byte_from_pc(std::uint8_t byte, Time at) = 0;
  virtual void settings_changed(const LineSettings& /*settings*/) {}
  virtual void modem_control_changed(bool /*dtr*/, bool /*rts*/) {}
};

class Uart : public IoDevice {
 public:
  Uart(Machine& machine, int com, std::uint16_t base, int irq_line);

  int com() const { return com_; }
  std::uint16_t base() const { return base_; }
  int irq_line() const { return irq_line_; }
  LineSettings settings() const { return {divisor_, lcr_}; }
  std::uint8_t modem_control() const { return mcr_; }
  std::uint8_t interrupt_enable() const { return ier_; }
  std::uint8_t line_status() const;  // as a read would give it, without its side effects
  bool interrupt_output() const;     // what the UART drives onto its IRQ line

  void attach(FarEnd* far_end);
  FarEnd* far_end() const { return far_end_; }

  // The far end sends: the characters go out one after another at the far end's own rate, the
  // first start bit at `start` or as soon as the line is free. Each lands one frame time later.
  // (A far end whose settings differ from the UART's would deliver garbage on a real line; here
  // its characters arrive intact, paced at its own rate.)
  void send_from_far_end(std::string_view bytes, Time start);
  void send_from_far_end(std::string_view bytes);  // starting now
  void set_far_end_settings(LineSettings settings) { far_settings_ = settings; }
  Time far_end_line_free_at() const;
  std::size_t far_end_waiting() const { return incoming_.size(); }  // sent by the far end, not yet landed

  // A character completes in the receiver: its stop bit arrived now, or at `at`, the landing's
  // own time, which the step that runs the landing's event may have passed a little.
  void land(std::uint8_t byte);
  void land(std::uint8_t byte, Time at);

  // A transmitter that never empties: THRE and TEMT stay clear and nothing goes on the line.
  void set_transmitter_stalled(bool stalled);

  std::uint8_t read(std::uint16_t port, bool& changed) override;
  void write(std::uint16_t port, std::uint8_t value) override;

 private:
  void update_interrupt();
  bool pending() const;
  void schedule_move(Time at);
  void move_to_shift_register(Time at);
  void end_of_frame(Time at);
  void schedule_next_landing(Time start);
  void settings_touched(LineSettings before);

  Machine& machine_;
  int com_;
  std::uint16_t base_;
  int irq_line_;
  FarEnd* far_end_ = nullptr;

  std::uint16_t divisor_ = 0;
  std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scratch_ = 0;
  std::uint8_t rbr_ = 0;
  bool data_ready_ = false, overrun_ = false;
  bool thre_interrupt_ = false;

  std::uint8_t thr_ = 0, shift_ = 0;
  bool thr_full_ = false, shifting_ = false, move_scheduled_ = false, stalled_ = false;

  struct Incoming {
    std::uint8_t byte;
    Time earliest_start;
  };
  std::deque<Incoming> incoming_;
  LineSettings far_settings_{12, 0x03};  // the fiscal printer talks 9600 bit/s, 8N1
  bool landing_scheduled_ = false;
  Time line_in_free_at_ = 0;  // end of the last stop bit the far end has put on the line
};

}  // namespace pc
