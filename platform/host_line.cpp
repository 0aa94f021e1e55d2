#include "platform/host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/text.h"

namespace pc {

namespace {

constexpr std::size_t kMostPendingOutput = 64 * 1024;
constexpr std::size_t kReadChunk = 256;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr Time kLookInterval = kMillisecond / 4;  // a running foreground looks at the device this often

struct Speed {
  double bits_per_second;
  speed_t code;
};
constexpr std::array<Speed, 17> kSpeeds = {{{50, B50},
                                            {75, B75},
                                            {110, B110},
                                            {134.5, B134},
                                            {150, B150},
                                            {200, B200},
                                            {300, B300},
                                            {600, B600},
                                            {1200, B1200},
                                            {1800, B1800},
                                            {2400, B2400},
                                            {4800, B4800},
                                            {9600, B9600},
                                            {19200, B19200},
                                            {38400, B38400},
                                            {57600, B57600},
                                            {115200, B115200}}};

speed_t nearest_speed(double bits_per_second) {
  const Speed* best = &kSpeeds[0];
  for (const Speed& s : kSpeeds)
    if (std::abs(s.bits_per_second - bits_per_second) < std::abs(best->bits_per_second - bits_per_second))
      best = &s;
  return best->code;
}

tcflag_t character_size(unsigned data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

std::string reason() { return std::strerror(errno); }

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

timespec timespec_from_ns(std::int64_t ns) {
  return {static_cast<time_t>(ns / kNanosPerSecond), static_cast<long>(ns % kNanosPerSecond)};
}

// Machine time is 68.7272832 units a nanosecond: 5,369,319 / 78,125 exactly.
constexpr std::int64_t kUnitsPerNanosNumerator = 5'369'319;
constexpr std::int64_t kUnitsPerNanosDenominator = 78'125;

Time units_from_ns(std::int64_t ns) {
  return ns / kUnitsPerNanosDenominator * kUnitsPerNanosNumerator +
         ns % kUnitsPerNanosDenominator * kUnitsPerNanosNumerator / kUnitsPerNanosDenominator;
}

std::int64_t ns_from_units(Time units) {
  return units / kUnitsPerNanosNumerator * kUnitsPerNanosDenominator +
         (units % kUnitsPerNanosNumerator * kUnitsPerNanosDenominator + kUnitsPerNanosNumerator - 1) /
             kUnitsPerNanosNumerator;
}

}  // namespace

// --- the device -------------------------------------------------------------------------------

HostLine::HostLine(std::string path) : path_(std::move(path)), name_(printable(path_, kMostShownName)) {
  // Non-blocking, so that a line without carrier neither blocks the opening nor any read.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw HostLineError("cannot open " + name_ + ": " + reason());
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    const std::string why = reason();
    ::close(fd_);
    throw HostLineError("cannot use " + name_ + " as a serial line: " + why);
  }
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const std::string why = reason();
    ::close(fd_);
    throw HostLineError("cannot set " + name_ + " raw: " + why);
  }
  tcflush(fd_, TCIFLUSH);  // what arrived before the program ran is nobody's answer
}

HostLine::~HostLine() {
  if (fd_ >= 0) ::close(fd_);
}

void HostLine::warn(const std::string& what) {
  if (warning_.empty()) warning_ = name_ + ": " + what;
}

void HostLine::fail(const std::string& why) {
  if (!failed_.empty()) return;
  failed_ = why;
  unsent_ += pending_out_.size();
  pending_out_.clear();
}

std::string HostLine::failure() const {
  if (failed_.empty()) return "";
  std::string text = name_ + ": " + failed_;
  if (unsent_ > 0)
    text += "; " + std::to_string(unsent_) +
            (unsent_ == 1 ? " byte the PC sent was not written" : " bytes the PC sent were not written");
  return text;
}

void HostLine::settings_changed(const LineSettings& settings) {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return warn("cannot read the line settings: " + reason());
  const speed_t speed = nearest_speed(settings.bits_per_second());
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= character_size(settings.data_bits());
  if (settings.parity()) t.c_cflag |= PARENB | (settings.odd_parity() ? PARODD : 0);
  if (settings.stop_half_bits() > 2) t.c_cflag |= CSTOPB;
  if (tcsetattr(fd_, TCSANOW, &t) != 0) warn("cannot set the line settings: " + reason());
}

void HostLine::modem_control_changed(bool dtr, bool rts) {
  // A pseudo-terminal has no modem lines and says so; that is not an error.
  int line = TIOCM_DTR;
  ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &line);
  line = TIOCM_RTS;
  ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &line);
}

void HostLine::byte_from_pc(std::uint8_t byte, Time /*at*/) {
  received_ += static_cast<char>(byte);
  if (pending_out_.size() >= kMostPendingOutput)
    fail("it has taken no output while " + std::to_string(kMostPendingOutput) + " bytes waited");
  if (!failed_.empty()) {
    ++unsent_;
    return;
  }
  pending_out_ += static_cast<char>(byte);
  flush_output();
}

void HostLine::flush_output() {
  while (!pending_out_.empty() && failed_.empty()) {
    const ssize_t n = ::write(fd_, pending_out_.data(), pending_out_.size());
    if (n > 0) {
      pending_out_.erase(0, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return;  // full for now: the rest goes at a later poll
    } else if (errno != EINTR) {
      fail("cannot write to it: " + reason());
    }
  }
}

std::string HostLine::poll(std::int64_t timeout_ns) {
  // A failed device is left alone: polling it would report its hang-up again at once, for ever.
  pollfd p{failed_.empty() ? fd_ : -1, static_cast<short>(POLLIN | (pending_out_.empty() ? 0 : POLLOUT)), 0};
  const timespec ts = timespec_from_ns(timeout_ns);
  std::string got;
  if (ppoll(&p, 1, &ts, nullptr) <= 0) return got;
  if (p.revents & POLLOUT) flush_output();
  if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    // What the device still holds is read before its hang-up counts.
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      got.assign(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (p.revents & POLLHUP)) {
      fail("it has hung up");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail("cannot read from it: " + reason());
    } else if (p.revents & (POLLERR | POLLNVAL)) {
      fail("it reports an error");  // and would report it at every poll
    }
  }
  return got;
}

void HostLine::finish_output() {
  while (!pending_out_.empty() && failed_.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const timespec second = timespec_from_ns(kNanosPerSecond);
    const int ready = ppoll(&p, 1, &second, nullptr);
    if (ready == 0) fail("it has taken no output for a second");
    if (ready > 0) flush_output();
  }
}

void HostLine::put_on_line(std::string_view bytes, Time start) {
  if (!bytes.empty() && uart_ != nullptr) uart_->send_from_far_end(bytes, start);
}

std::string HostLine::take_received() {
  std::string out;
  out.swap(received_);
  return out;
}

// --- the clock --------------------------------------------------------------------------------

RealTimeClock::RealTimeClock(Machine& machine, HostLine& line)
    : machine_(machine),
      line_(line),
      origin_ns_(monotonic_ns()),
      origin_(machine.now()),
      last_look_(origin_) {}

Time RealTimeClock::host_time() const { return origin_ + units_from_ns(monotonic_ns() - origin_ns_); }

Time RealTimeClock::after_step(Time now) {
  const Time host = host_time();
  // A step costs at most what it costs in virtual time, so that a machine that has fallen behind
  // replays what it missed step by step, never leaping over an event.
  const Time t = std::max(now, std::min(host, now + kStepTime));
  if (host - last_look_ >= kLookInterval) {
    last_look_ = host;
    line_.put_on_line(line_.poll(0), t);
  }
  return t;
}

Time RealTimeClock::idle(Time now, Time next_event) {
  for (;;) {
    const Time host = host_time();
    const Time looked_before = last_look_;
    last_look_ = host;
    if (next_event <= host) {
      // Behind the host: what the device holds came after the last look, and lands in order
      // with the events still to be caught up on.
      line_.put_on_line(line_.poll(0), std::max(now, looked_before));
      return std::max(now, std::min(next_event, machine_.next_event_time()));
    }
    const std::string got = line_.poll(std::min(ns_from_units(next_event - host), kNanosPerSecond));
    if (!got.empty()) {
      // Input stops the idling short of the next event.
      const Time t = std::clamp(host_time(), now, next_event);
      line_.put_on_line(got, t);
      return t;
    }
  }
}

}  // namespace pc
