#include "platform/host_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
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

// --- giving the device back -------------------------------------------------------------------

// The signals that end the program (their default action) and after which the device must still
// be given back as it was found.
constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

void give_back(int fd, const termios& settings, bool clear_exclusive) {
  tcsetattr(fd, TCSANOW, &settings);  // a device that has hung up may refuse: nothing to give back then
  if (clear_exclusive) ioctl(fd, TIOCNXCL);
}

// What an ending signal gives back, armed while a line is open.
struct SignalGiveBack {
  int fd = -1;
  termios settings{};
  bool clear_exclusive = false;
  std::array<struct sigaction, kEndingSignals.size()> previous{};
  std::array<bool, kEndingSignals.size()> installed{};
};
SignalGiveBack g_give_back;
volatile std::sig_atomic_t g_give_back_armed = 0;

void give_back_and_end(int signal) {
  if (g_give_back_armed) {
    g_give_back_armed = 0;
    give_back(g_give_back.fd, g_give_back.settings, g_give_back.clear_exclusive);
  }
  // Blocked until the handler returns; then the program ends by the signal, as it would have.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// Takes the ending signals whose action is the default; one the program was started with
// ignored, or that has a handler already, is left as it is.
bool arm_signal_give_back(int fd, const termios& settings, bool clear_exclusive) {
  if (g_give_back_armed) return false;
  g_give_back.fd = fd;
  g_give_back.settings = settings;
  g_give_back.clear_exclusive = clear_exclusive;
  g_give_back_armed = 1;
  struct sigaction action {};
  action.sa_handler = give_back_and_end;
  action.sa_mask = ending_signals();
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction& previous = g_give_back.previous[i];
    g_give_back.installed[i] = sigaction(kEndingSignals[i], nullptr, &previous) == 0 &&
                               !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_DFL &&
                               sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
  return true;
}

// Holds the ending signals back while the device's settings and what gives them back change
// together: one that came in between would end the program with the device raw.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, &before_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

void disarm_signal_give_back() {
  g_give_back_armed = 0;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    if (g_give_back.installed[i]) sigaction(kEndingSignals[i], &g_give_back.previous[i], nullptr);
  g_give_back = {};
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
  const std::string in_use = "cannot open " + name_ + ": it is in use by another program";
  // Non-blocking, so that a line without carrier neither blocks the opening nor any read.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw HostLineError(errno == EBUSY ? in_use : "cannot open " + name_ + ": " + reason());
  auto give_up = [&](const std::string& what) {
    ::close(fd_);  // the lock goes with it
    fd_ = -1;
    return HostLineError(what);
  };
  // Two programs on one line would each take half of what the printer says and interleave their
  // frames byte by byte: the line is this program's alone, or it is not used at all.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
    throw give_up(errno == EWOULDBLOCK ? in_use : "cannot lock " + name_ + ": " + reason());
  if (tcgetattr(fd_, &found_) != 0) throw give_up("cannot use " + name_ + " as a serial line: " + reason());
  int exclusive = 0;
  if (ioctl(fd_, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
  made_exclusive_ = exclusive == 0 && ioctl(fd_, TIOCEXCL) == 0;  // where the device allows it

  termios t = found_;
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const EndingSignalsHeld held;
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    const std::string why = reason();
    give_back(fd_, found_, made_exclusive_);
    throw give_up("cannot set " + name_ + " raw: " + why);
  }
  gives_back_on_signal_ = arm_signal_give_back(fd_, found_, made_exclusive_);
  tcflush(fd_, TCIFLUSH);  // what arrived before the program ran is nobody's answer
}

HostLine::~HostLine() {
  wait_until_sent();  // a run that failed, too: the settings given back must not garble the last frame
  const EndingSignalsHeld held;
  if (gives_back_on_signal_) disarm_signal_give_back();
  give_back(fd_, found_, made_exclusive_);
  ::close(fd_);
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

std::string HostLine::failure(std::string_view note) const {
  if (failed_.empty()) return "";
  std::string text = name_ + ": " + failed_;
  if (!note.empty()) text += "; " + std::string(note);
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
  // While the line towards the PC has enough waiting, the device is not read; its hang-up is
  // still seen.
  const std::size_t waiting = uart_ == nullptr ? 0 : uart_->far_end_waiting();
  const std::size_t room = waiting < kMostReadAhead ? kMostReadAhead - waiting : 0;
  const auto events = static_cast<short>((room > 0 ? POLLIN : 0) | (pending_out_.empty() ? 0 : POLLOUT));
  pollfd p{failed_.empty() ? fd_ : -1, events, 0};
  const timespec ts = timespec_from_ns(timeout_ns);
  std::string got;
  if (ppoll(&p, 1, &ts, nullptr) <= 0) return got;
  if (p.revents & POLLOUT) flush_output();
  if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
    // What the device still holds is read before its hang-up counts, room or not.
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, room > 0 ? std::min(room, sizeof chunk) : sizeof chunk);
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
    if (ready > 0 && (p.revents & POLLHUP)) fail("it has hung up");
    if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) fail("it reports an error");
    if (ready > 0) flush_output();
  }
  wait_until_sent();
}

// A serial port's driver still holds what was written to it, and sends it at the line's speed:
// the settings given back must not change under it. A pseudo-terminal holds nothing.
void HostLine::wait_until_sent() {
  constexpr std::int64_t kLookEvery = kNanosPerSecond / 100;
  int held = 0, held_before = 0;
  std::int64_t progress_at = monotonic_ns();
  while (failed_.empty() && ioctl(fd_, TIOCOUTQ, &held) == 0 && held > 0) {
    const std::int64_t now = monotonic_ns();
    if (held_before == 0 || held < held_before) {
      progress_at = now;
    } else if (now - progress_at >= kNanosPerSecond) {
      unsent_ += static_cast<std::size_t>(held);
      fail("it has sent none of what it holds for a second");
      return;
    }
    held_before = held;
    const timespec pause = timespec_from_ns(kLookEvery);
    ppoll(nullptr, 0, &pause, nullptr);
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

void RealTimeClock::check_line(Time now) {
  if (failed_at_ == kNever) {
    if (!line_.failed()) return;
    failed_at_ = now;
  }
  if (now - failed_at_ >= kTickPeriod) throw HostLineFailed(line_.failure());
}

Time RealTimeClock::after_step(Time now) {
  const Time host = host_time();
  // A step costs at most what it costs in virtual time, so that a machine that has fallen behind
  // replays what it missed step by step, never leaping over an event.
  const Time t = std::max(now, std::min(host, now + kStepTime));
  if (host - last_look_ >= kLookInterval) {
    last_look_ = host;
    line_.put_on_line(line_.poll(0), t);
  }
  check_line(t);
  return t;
}

Time RealTimeClock::idle(Time now, Time next_event) {
  for (;;) {
    const Time host = host_time();
    check_line(std::max(now, std::min(host, next_event)));
    const Time looked_before = last_look_;
    last_look_ = host;
    if (next_event <= host) {
      // Behind the host: what the device holds came after the last look, and lands in order
      // with the events still to be caught up on.
      line_.put_on_line(line_.poll(0), std::max(now, looked_before));
      return std::max(now, std::min(next_event, machine_.next_event_time()));
    }
    // With the device failed, the clock also wakes when the statement's tick is up.
    const Time wake = failed_at_ == kNever ? next_event : std::min(next_event, failed_at_ + kTickPeriod);
    const std::string got = line_.poll(std::min(ns_from_units(wake - host), kNanosPerSecond));
    if (!got.empty()) {
      // Input stops the idling short of the next event.
      const Time t = std::max(now, std::min(host_time(), next_event));
      line_.put_on_line(got, t);
      return t;
    }
  }
}

}  // namespace pc
