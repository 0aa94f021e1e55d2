// The link's figures: what it achieves in machine time, which does not depend on the host or its
// load, and two host costs for comparison. Prints one line per figure.
//
//   seriallink-figures          every figure below; the last two take about 4 s of real time
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_line.h"
#include "platform/io.h"
#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "platform/shared.h"
#include "seriallink/seriallink.h"
#include "tests/support/booted_pc.h"

namespace {

using rt::Item;
using Clock = std::chrono::steady_clock;

constexpr double kLineCharactersPerSecond = 960;  // 9600 bit/s, 10 bits a character
constexpr int kDefaultTimeout = 18;

// Open on COM1, IRQ 4, with the opening's NUL gone out and forgotten.
struct OpenLink : test::BootedPc {
  explicit OpenLink(pc::MachineOptions options = {}) : BootedPc(options) {
    call("RS_INIT", {Item::number(1), Item::number(4)});
    machine.run_until(machine.now() + 3 * machine.com(1).settings().frame_time());
    peer.clear_received();
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Host nanoseconds of one step, and of one interrupt taken between steps (less a step).
void host_costs() {
  constexpr int kSteps = 2'000'000;
  pc::Machine machine;
  pc::Shared<std::uint16_t> field{0};
  auto start = Clock::now();
  for (int i = 0; i < kSteps; ++i) field.store(static_cast<std::uint16_t>(i));
  const double step_ns = ms_since(start) * 1e6 / kSteps;

  constexpr int kFreeLine = 5;
  machine.set_vector(
      0x08 + kFreeLine,
      pc::code_address([] { pc::outb(pc::Pic::kCommandPort, pc::Pic::kNonSpecificEoi); }, "EOI_ONLY"));
  machine.pic().write(pc::Pic::kMaskPort, static_cast<std::uint8_t>(~(1u << kFreeLine)));
  constexpr int kInterrupts = 1'000'000;
  start = Clock::now();
  for (int i = 0; i < kInterrupts; ++i) {
    machine.pic().set_input(kFreeLine, 0, true);
    field.store(static_cast<std::uint16_t>(i));
    machine.pic().set_input(kFreeLine, 0, false);
  }
  // Each turn is two steps (the foreground's and the handler's end of interrupt) and a dispatch.
  const double dispatch_ns = ms_since(start) * 1e6 / kInterrupts - 2 * step_ns;
  std::printf("host: one emulated step                        %8.1f ns\n", step_ns);
  std::printf("host: one interrupt dispatch                   %8.1f ns\n", dispatch_ns);
}

void hour_long_wait() {
  OpenLink pc;
  pc.call("TIMEOUT", {Item::number(-1)});
  const pc::Time begun = pc.machine.now();
  const auto start = Clock::now();
  const Item r = pc.call("RS_RECV");
  const double wall = ms_since(start);
  std::printf("host: RS_RECV waiting out TIMEOUT(-1)          %8.1f ms for %.1f s of machine time (%s)\n",
              wall, pc::seconds(pc.machine.now() - begun), r == Item::number(-1) ? "-1" : "a byte?");
}

void line_use() {
  constexpr int kLength = 10'000;
  OpenLink pc;
  pc.call("TIMEOUT", {Item::number(250)});  // 10,000 characters need about 190 ticks
  const pc::Time begun = pc.machine.now();
  const Item sent = pc.call("RS_SEND", {Item::character(std::string(kLength, 'x'))});
  pc.machine.run_until(pc.machine.now() + 3 * pc.machine.com(1).settings().frame_time());
  const auto& got = pc.peer.received();
  const double rate = static_cast<double>(got.size()) / pc::seconds(got.back().at - begun);
  std::printf(
      "RS_SEND of %d characters                    %8.1f characters/s of machine time, line %.0f (%.2f "
      "%%)%s\n",
      kLength, rate, kLineCharactersPerSecond, 100 * rate / kLineCharactersPerSecond,
      sent == Item::logical(true) && got.size() == kLength ? "" : " INCOMPLETE");
}

// The longest text that RS_SEND hands out within 18 ticks when the reload comes `lead` before a
// tick, so that the first of the 18 ticks comes almost at once.
int longest_in_time(pc::Time lead) {
  int lo = 0, hi = 1200;  // lo goes out in time, hi does not
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    OpenLink pc;
    pc.machine.run_until(pc.machine.timer().next_tick_time() - lead);
    (pc.call("RS_SEND", {Item::character(std::string(static_cast<std::size_t>(mid), 'x'))}) ==
             Item::logical(true)
         ? lo
         : hi) = mid;
  }
  return lo;
}

void longest_text() {
  const pc::Time frame = pc::LineSettings{12, 0x03}.frame_time();
  const pc::Time bit = pc::LineSettings{12, 0x03}.bit_time();
  const pc::Time leads[] = {pc::kStepTime / 2,
                            2 * pc::kStepTime,
                            10 * pc::kStepTime,
                            pc::kMillisecond,
                            frame / 2,
                            pc::kTickPeriod / 4,
                            pc::kTickPeriod / 2,
                            3 * pc::kTickPeriod / 4,
                            pc::kTickPeriod - 20 * pc::kStepTime};
  int worst = 1 << 30, best = 0;
  pc::Time worst_lead = 0;
  for (const pc::Time lead : leads) {
    const int n = longest_in_time(lead);
    if (n < worst) {
      worst = n;
      worst_lead = lead;
    }
    best = std::max(best, n);
  }
  // Within N - 1 periods the line carries that many frames; the holding and shift registers take
  // the first two characters at once, less a bit time for the first move.
  const int bound = 2 + static_cast<int>((17 * pc::kTickPeriod - bit) / frame);
  std::printf(
      "RS_SEND within the default %d ticks              %8d characters at the worst timer phase (tick %.3f "
      "ms after the call), %d at the best; the line allows %d\n",
      kDefaultTimeout, worst, pc::seconds(worst_lead) * 1e3, best, bound);
}

void million_bytes() {
  constexpr int kCount = 1'000'000;
  OpenLink pc;
  std::string stream;
  stream.reserve(kCount);
  for (int i = 0; stream.size() < kCount; ++i) {
    const auto b = static_cast<char>(i % 256);
    if (b != 0x11 && b != 0x13) stream.push_back(b);
  }
  pc.peer.send(stream);
  const pc::Time begun = pc.machine.now();
  std::size_t received = 0, out_of_order = 0;
  for (;;) {
    const Item r = pc.call("RS_RECV");
    if (r == Item::number(-1)) break;
    if (received < stream.size() && static_cast<std::uint8_t>(stream[received]) != r.as_number())
      ++out_of_order;
    ++received;
  }
  std::printf(
      "1,000,000 bytes at the line rate, read by RS_RECV %6zu lost, %zu out of order, in %.1f s of machine "
      "time\n",
      stream.size() - received, out_of_order, pc::seconds(pc.machine.now() - begun));
}

// In real time on a pseudo-terminal: the link sends to the terminal's side, this program reads
// the other side as the far end. Host-dependent like the host costs.
void pty_line() {
  constexpr std::size_t kLength = 1920;  // two seconds of line time
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::printf("pty: no pseudo-terminal on this host\n");
    return;
  }
  const std::string device = ptsname(master);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> got{0};
  std::atomic<Clock::rep> last{0};  // when the far end last read something
  std::thread far_end([&] {
    char chunk[512];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) continue;
      last = Clock::now().time_since_epoch().count();
      got += static_cast<std::size_t>(n);
    }
  });
  double rate = 0, period_ms = 0;
  bool sent = false;
  {
    seriallink::reset_link_state();
    pc::Machine machine;
    pc::HostLine line(device);
    machine.com(1).attach(&line);
    machine.set_clock(std::make_unique<pc::RealTimeClock>(machine, line));
    rt::SymbolTable procedures;
    seriallink::register_procedures(procedures);
    procedures.call("RS_INIT", {Item::number(1), Item::number(4)});
    procedures.call("TIMEOUT", {Item::number(60)});
    machine.run_ticks(1);
    const std::size_t before = got;
    const auto start = Clock::now();
    sent = procedures.call("RS_SEND", {Item::character(std::string(kLength, 'x'))}) == Item::logical(true);
    while (got < before + kLength && Clock::now() - start < std::chrono::seconds(5))
      machine.run_until(machine.now() + pc::kMillisecond);
    rate = static_cast<double>(got - before) /
           std::chrono::duration<double>(Clock::time_point(Clock::duration(last.load())) - start).count();
    machine.run_ticks(1);
    const auto ticking = Clock::now();
    constexpr int kTicks = 36;
    machine.run_ticks(kTicks);
    period_ms = ms_since(ticking) / kTicks;
    procedures.call("RS_DONE");
  }
  done = true;
  far_end.join();
  close(master);
  std::printf("pty: RS_SEND of %zu characters in real time   %8.1f characters/s, line %.0f (%.1f %%)%s\n",
              kLength, rate, kLineCharactersPerSecond, 100 * rate / kLineCharactersPerSecond,
              sent ? "" : " (RS_SEND gave .F.)");
  std::printf("pty: mean tick period over 36 ticks            %8.3f ms, BIOS %.3f ms\n", period_ms,
              pc::seconds(pc::kTickPeriod) * 1e3);
}

}  // namespace

int main() {
  host_costs();
  hour_long_wait();
  line_use();
  longest_text();
  million_bytes();
  pty_line();
  return 0;
}
