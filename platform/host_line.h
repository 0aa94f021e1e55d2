// A host serial device or pseudo-terminal on the far end of a COM line, and the real-time clock
// that a real line needs.
//
// The device is opened raw: no echo, no canonical input, no signals, no output processing, no
// host flow control (the link does XON/XOFF itself), CLOCAL and CREAD. Its speed and word format
// follow the UART's divisor and line control, its DTR and RTS the modem control register; a
// pseudo-terminal has no modem lines and refuses those calls, which is no error. What the PC's
// UART sends is written to the device; what the device gives is put on the line towards the PC,
// where the UART paces it at its own rate. Bytes that the device cannot take at once wait in a
// small queue and go when it can.
//
// The device is the program's alone while it runs: it takes an advisory lock on it, which other
// careful programs see, and puts the terminal into exclusive mode where the device allows it. Its
// settings as found (and its exclusive mode) are given back when the line is destroyed, and also
// when the program ends by SIGHUP, SIGINT, SIGTERM or SIGPIPE; the program then still ends by
// that signal. The program has one device: only one line at a time gives back on a signal.
//
// What the device sends waits on the line towards the PC, at most kMostReadAhead bytes of it:
// while that many wait there, the device is not read, so that the rest waits in the host's
// buffers and the far end's own flow control holds it back. Nothing is lost, and memory stays
// bounded.
//
// A device that hangs up (a pseudo-terminal whose other side closes, a USB adapter pulled out),
// fails a read or a write, or stops taking output is failed for good: from then on it is left
// alone, and every byte the PC sends is counted as not written. failure() says so.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "platform/time.h"
#include "platform/uart.h"

namespace pc {

// The device could not be opened or set up: the message names it and says why.
class HostLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device failed a tick of machine time ago: the real-time clock stops the PC wherever it is,
// in the middle of a procedure too.
class HostLineFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMostReadAhead = 1024;  // about a second of the line at 9600 bit/s

class HostLine : public FarEnd {
 public:
  explicit HostLine(std::string path);  // the path goes to open(2) as it is
  ~HostLine() override;                 // gives the device back as it was found
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  const std::string& name() const { return name_; }  // the path as messages show it
  int fd() const { return fd_; }

  void attached(Uart& uart) override { uart_ = &uart; }
  void byte_from_pc(std::uint8_t byte, Time at) override;
  void settings_changed(const LineSettings& settings) override;
  void modem_control_changed(bool dtr, bool rts) override;

  // Waits at most `timeout_ns` (0: only looks) for the device to give something, meanwhile
  // writing out what waits for it; gives what was read.
  std::string poll(std::int64_t timeout_ns);
  // Bytes from the device go onto the line towards the PC, the first start bit at `start` or as
  // soon as the line is free.
  void put_on_line(std::string_view bytes, Time start);

  std::string take_received();  // the bytes the PC sent since the last take
  // A warning about a setting the device refused, or "" (the first one is kept).
  const std::string& warning() const { return warning_; }

  bool failed() const { return !failed_.empty(); }
  // Once the device has failed: what failed, naming the device, then `note` if there is one, and
  // how many bytes the PC sent that never reached it. "" while it works.
  std::string failure(std::string_view note = {}) const;
  // Waits for the device to take what still waits for it, and to send what it holds, as long as
  // it takes some each second; a device that takes nothing for a second has failed.
  void finish_output();

 private:
  void flush_output();
  void wait_until_sent();
  void fail(const std::string& why);
  void warn(const std::string& what);

  std::string path_, name_;
  int fd_ = -1;
  termios found_{};              // the device's settings when it was opened
  bool made_exclusive_ = false;  // exclusive mode was off and is on
  bool gives_back_on_signal_ = false;
  Uart* uart_ = nullptr;
  std::string pending_out_, received_, warning_;
  std::string failed_;  // why the device failed, or ""
  std::size_t unsent_ = 0;
};

// Machine time that follows the host's monotonic clock from the moment the clock is set. Idling
// blocks in poll() on the device until the next event is due or input arrives; a running
// foreground looks at the device now and then without blocking. Machine time never runs ahead
// of the host's; when it has fallen behind (the host was busy, or nobody ran the machine), it
// catches up as fast as the host allows, steps costing what they cost in virtual time and idling
// jumping from one event to the next, so that every event still happens in order and every tick
// is still its own interrupt. Once the device has failed, a statement under way has a tick of
// machine time to end; then the clock stops the PC (HostLineFailed).
class RealTimeClock : public Clock {
 public:
  RealTimeClock(Machine& machine, HostLine& line);

  Time after_step(Time now) override;
  Time idle(Time now, Time next_event) override;

  Time host_time() const;  // the host's present, in machine time

 private:
  // A tick of machine time after the device failed, throws HostLineFailed.
  void check_line(Time now);

  Machine& machine_;
  HostLine& line_;
  std::int64_t origin_ns_;
  Time origin_;
  Time last_look_;
  Time failed_at_ = kNever;  // when the clock first saw the device failed
};

}  // namespace pc
