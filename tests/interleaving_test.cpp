// Every timing: each procedure that shares state with the interrupt handlers runs once to count
// its steps, then once more for every step with an interrupt (a data byte, XON, XOFF or a timer
// tick) injected right there, and the short ones with two interrupts at every pair of steps.
// After every run the properties that hold whatever the timing are checked against the machine's
// trace. The machine's idle warp collapses every quiet stretch of a spin loop to a few steps, so
// the sweep covers every step of every loop, the first turn after each change included.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"
#include "support/booted_pc.h"
#include "support/line_events.h"
#include "support/link_fixture.h"
#include "tools/script.h"

namespace {

using rt::Item;
using seriallink::link;

constexpr std::uint16_t kCom1Base = 0x3F8;
constexpr std::uint16_t kLineControl = 3;
constexpr pc::Time kFrame = 10 * 12 * pc::kBaudClock;  // a character at 9600 bit/s 8N1
constexpr std::uint8_t kIrq4Vector = 0x0C;
constexpr std::uint8_t kTickVector = 0x1C;
constexpr std::uint8_t kIrq4MaskBit = 0x10;
constexpr std::size_t kMostWaiting = 4095;
constexpr pc::Time kSlack = 100 * pc::kStepTime;  // from the deciding tick to the return

enum class Kind { data_41, data_00, data_ff, xon, xoff, tick };
constexpr std::array<Kind, 6> kKinds = {Kind::data_41, Kind::data_00, Kind::data_ff,
                                        Kind::xon,     Kind::xoff,    Kind::tick};

// For pairs one data byte stands for all: the link treats every data value alike.
constexpr std::array<Kind, 4> kPairKinds = {Kind::data_ff, Kind::xon, Kind::xoff, Kind::tick};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::data_41:
      return "byte 0x41";
    case Kind::data_00:
      return "byte 0x00";
    case Kind::data_ff:
      return "byte 0xFF";
    case Kind::xon:
      return "XON";
    case Kind::xoff:
      return "XOFF";
    case Kind::tick:
      return "tick";
  }
  return "?";
}

std::optional<std::uint8_t> byte_of(Kind k) {
  switch (k) {
    case Kind::data_41:
      return 0x41;
    case Kind::data_00:
      return 0x00;
    case Kind::data_ff:
      return 0xFF;
    case Kind::xon:
      return test::kXonByte;
    case Kind::xoff:
      return test::kXoffByte;
    case Kind::tick:
      return std::nullopt;
  }
  return std::nullopt;
}

struct Injection {
  std::uint64_t step;  // counted from the first step of the scenario's calls, 1 for the first
  Kind kind;
};

// Another program's INT 1Ch handler, there before the link opens: it counts the ticks passed on.
std::uint64_t g_ticks_passed_on = 0;
void other_tick_handler() { ++g_ticks_passed_on; }
pc::FarPtr other_tick_address() { return pc::code_address(other_tick_handler, "OTHER_TICK"); }
pc::FarPtr rx_address() { return pc::code_address(seriallink::RS_RX_ISR, "RS_RX_ISR"); }
pc::FarPtr tick_address() { return pc::code_address(seriallink::RS_TICK_ISR, "RS_TICK_ISR"); }

// A freshly booted PC with the link loaded, a scripted printer on COM1 and a tick handler of
// another program on INT 1Ch.
struct Bench : test::BootedPc {
  pc::FarPtr irq_vector_at_boot, tick_vector_at_boot;

  Bench() {
    g_ticks_passed_on = 0;
    machine.set_vector(kTickVector, other_tick_address());
    irq_vector_at_boot = machine.vector(kIrq4Vector);
    tick_vector_at_boot = machine.vector(kTickVector);
    machine.trace().keep(true);
  }
  // The printer sends, and the machine idles until the bytes are in.
  void receive(std::string_view bytes) {
    peer.send(bytes);
    machine.run_until(machine.com(1).far_end_line_free_at() + pc::kMillisecond);
  }
};

std::vector<std::uint8_t> waiting_bytes() {
  std::vector<std::uint8_t> out;
  for (std::uint16_t i = link.rx_tail.peek(); i != link.rx_head.peek(); i = (i + 1) & seriallink::kRingMask)
    out.push_back(link.rx_ring[i].peek());
  return out;
}

struct Call {
  std::string procedure;
  std::vector<Item> parameters;
};

struct Scenario {
  std::string name;
  std::function<void(Bench&)> setup;
  std::vector<Call> calls;
  // What the far end receives from the first call on, when the calls open the link: the NUL,
  // after whatever the transmitter still held.
  std::string line_at_opening = std::string(1, '\0');
};

std::string describe(const Scenario& s, const std::vector<Injection>& injections) {
  std::ostringstream out;
  out << "scenario \"" << s.name << "\"";
  if (injections.empty()) out << " without injections";
  for (const Injection& i : injections) out << ", " << kind_name(i.kind) << " at step " << i.step;
  return out.str();
}

std::string text_of(const Item& item) {
  if (!item.is_character()) return {};
  const std::string& s = item.as_character();
  return s.substr(0, s.find('\0'));
}

// One run: fresh machine, set-up, the calls with the injections, then every check. Gives what
// failed, nothing when all holds.
std::vector<std::string> run_once(const Scenario& s, const std::vector<Injection>& injections) {
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) { failures.push_back(what); };
  try {
    Bench b;
    s.setup(b);
    b.peer.clear_received();
    b.machine.trace().clear();
    const std::vector<std::uint8_t> ring_before = waiting_bytes();
    const std::uint8_t permitted_before = link.send_permitted.peek();

    const std::uint64_t base = b.machine.foreground_steps();
    // Ticks passed on before the interrupts of each step of the call under way.
    std::vector<std::uint64_t> ticks_seen;
    bool tick_injected = false;
    pc::Time reloaded = 0;  // when the call's first step ran: the reload of RS_SEND and RS_RECV
    b.machine.on_foreground_step([&](std::uint64_t n) {
      if (ticks_seen.empty()) reloaded = b.machine.now();
      ticks_seen.push_back(g_ticks_passed_on);
      for (const Injection& i : injections) {
        if (i.step != n - base) continue;
        if (const auto byte = byte_of(i.kind)) {
          b.machine.com(1).land(*byte);
        } else {
          tick_injected = true;
          b.machine.timer().tick_now();
        }
      }
    });

    std::vector<std::uint8_t> handed_out;
    bool sends = false, send_result = false;
    std::string text;
    for (const Call& c : s.calls) {
      const std::size_t waiting_at_call = waiting_bytes().size();
      const std::uint16_t counter_at_call = link.timeout_counter.peek();
      const std::uint16_t budget = link.timeout_ticks;
      const bool open = link.link_open;
      ticks_seen.clear();
      reloaded = b.machine.now();
      const Item result = b.call(c.procedure, c.parameters);
      const pc::Time took = b.machine.now() - reloaded;
      const std::string label = c.procedure + " -> " + test::describe(result);

      if (c.procedure == "RS_RECV" || c.procedure == "RS_POLL") {
        if (!result.is_number()) {
          fail(label + ": not a number");
          continue;
        }
        const double r = result.as_number();
        if (r >= 0) handed_out.push_back(static_cast<std::uint8_t>(r));
        if (r == test::kXonByte || r == test::kXoffByte) fail(label + ": flow control handed out");
      }
      if (c.procedure == "RS_COUNT") {
        const double r = result.as_number();
        if (r > kMostWaiting || r < static_cast<double>(waiting_at_call) ||
            r > static_cast<double>(waiting_bytes().size()))
          fail(label + ": outside " + std::to_string(waiting_at_call) + ".." +
               std::to_string(waiting_bytes().size()));
      }
      if (c.procedure == "TIMEOUT" && link.timeout_counter.peek() != counter_at_call)
        fail(label + ": the running countdown changed");
      // A time-out of N ticks runs out at the N-th tick after the reload, the first step of
      // RS_SEND and RS_RECV: the call ends at its first test of the counter after that tick.
      // Counted in ticks, since injected ticks come early; in tick periods as well when the timer
      // kept its own pace.
      const bool waits = open && (c.procedure == "RS_RECV" ||
                                  (c.procedure == "RS_SEND" && !text_of(c.parameters[0]).empty()));
      if (waits && ticks_seen.size() >= 4) {
        const std::uint64_t reload = ticks_seen[1];
        // RS_RECV decides at its last step; RS_SEND may find the counter at 0 in the byte's wait
        // and then loads it once more before it returns.
        const std::size_t deciding = ticks_seen.size() - (c.procedure == "RS_SEND" ? 2 : 1);
        const std::uint64_t before_last = ticks_seen[deciding] - reload;
        const std::uint64_t total = g_ticks_passed_on - reload;
        const std::string of = " of " + std::to_string(budget) + " ticks";
        const bool ran_out = result == Item::number(-1) || result == Item::logical(false);
        if (ran_out && (total < budget || before_last > budget))
          fail(label + ": ran out after " + std::to_string(total) + of);
        if (!ran_out && c.procedure == "RS_SEND" && total >= budget)
          fail(label + ": finished after " + std::to_string(total) + of);
        // A byte comes back after a passed counter test, three steps before the end: the head
        // load, the slot load and the index store follow it.
        if (!ran_out && c.procedure == "RS_RECV" && ticks_seen[ticks_seen.size() - 3] - reload >= budget)
          fail(label + ": tested the counter after " + std::to_string(total) + of);
        if (took > static_cast<pc::Time>(budget) * pc::kTickPeriod + kSlack)
          fail(label + ": took longer than " + std::to_string(budget) + " tick periods");
        if (ran_out && !tick_injected && budget > 0 &&
            took <= static_cast<pc::Time>(budget - 1) * pc::kTickPeriod)
          fail(label + ": ran out before " + std::to_string(budget - 1) + " tick periods");
      }
      if (c.procedure == "RS_SEND") {
        sends = true;
        text = text_of(c.parameters[0]);
        send_result = result.as_logical();
        const bool counter_running = link.timeout_counter.peek() != 0;
        if (!text.empty() && open && result.as_logical() != counter_running)
          fail(label + ": the result disagrees with the counter, which " +
               (counter_running ? "still runs" : "has run out"));
      }
    }
    b.machine.on_foreground_step(nullptr);
    // Let the transmitter finish what it holds.
    b.machine.run_until(b.machine.now() + 3 * b.machine.com(1).settings().frame_time());

    const test::LineEvents ev =
        test::replay_line(b.machine.trace().records(), {kCom1Base, 1, rx_address()}, permitted_before);
    if (ev.stale_reads) fail("the receive handler ran without a byte");
    // The line settings never change while a character is on the line: that would garble it.
    const std::vector<pc::TraceRecord>& records = b.machine.trace().records();
    for (const pc::TraceRecord& w : records) {
      if (w.kind != pc::TraceKind::port_out || w.a != kCom1Base + kLineControl) continue;
      for (const pc::TraceRecord& l : records)
        if (l.kind == pc::TraceKind::line_out && l.at > w.at && l.at - kFrame < w.at)
          fail("the line control changed while a character was on the line");
    }
    // RS_INIT drops what its receiver holds before the handler is in place; nothing else may.
    std::size_t openings = 0;
    for (const Call& c : s.calls) openings += c.procedure == "RS_INIT";
    if (ev.foreground_takes > openings) fail("a received byte was taken past the handler");
    if (ev.byte_pending && b.machine.com(1).interrupt_enable() != 0)
      fail("a received byte was never handled");

    // The ring: what came out and what still waits is what was there and what was received,
    // in order, none twice, none lost, no flow control.
    std::vector<std::uint8_t> expected = ring_before;
    for (const std::uint8_t byte : ev.delivered)
      if (byte != test::kXonByte && byte != test::kXoffByte) expected.push_back(byte);
    std::vector<std::uint8_t> got = handed_out;
    for (const std::uint8_t byte : waiting_bytes()) got.push_back(byte);
    if (expected.size() < kMostWaiting && got != expected)
      fail("the ring gave " + std::to_string(got.size()) + " bytes where " + std::to_string(expected.size()) +
           " arrived, or in another order");
    if (link.send_permitted.peek() != ev.permitted_at_end)
      fail("send_permitted is " + std::to_string(link.send_permitted.peek()) + " after the last XON/XOFF");

    if (sends) {
      const std::string written(ev.written.begin(), ev.written.end());
      if (text.compare(0, written.size(), written) != 0 || written.size() > text.size())
        fail("the transmitter got bytes that are no prefix of the text");
      if (b.peer.received_bytes() != written) fail("the line carried other bytes than were written");
      if (ev.held_writes) fail("a byte went out under XOFF");
      if (send_result && written != text) fail("RS_SEND gave true but not every byte went out");
    }
    for (const Call& c : s.calls) {
      if (c.procedure == "RS_INIT") {
        if (b.machine.vector(kIrq4Vector) != rx_address() || b.machine.vector(kTickVector) != tick_address())
          fail("after RS_INIT the handlers are not in the vectors");
        if (b.machine.pic().imr() & kIrq4MaskBit) fail("after RS_INIT IRQ 4 is masked");
        if (link.saved_tick_vector != other_tick_address()) fail("RS_INIT saved another tick handler");
        if (b.peer.received_bytes() != s.line_at_opening)
          fail("the line carried " + script::format_bytes(b.peer.received_bytes()) + " where " +
               script::format_bytes(s.line_at_opening) + " should go out");
      }
    }
    if (s.calls.back().procedure == "RS_DONE") {
      if (b.machine.vector(kIrq4Vector) != b.irq_vector_at_boot ||
          b.machine.vector(kTickVector) != b.tick_vector_at_boot)
        fail("after RS_DONE the vectors do not hold what they held before RS_INIT");
      if (b.machine.com(1).interrupt_enable() != 0) fail("after RS_DONE the UART still interrupts");
      // Nothing of the link runs any more: a byte and three ticks go past it.
      b.machine.trace().clear();
      const std::uint64_t passed = g_ticks_passed_on;
      b.machine.com(1).land(0x42);
      b.machine.run_ticks(3);
      for (const pc::TraceRecord& r : b.machine.trace().records())
        if (r.target == rx_address() || r.target == tick_address())
          fail("a handler of the link ran after RS_DONE");
      if (g_ticks_passed_on != passed + 3) fail("after RS_DONE the ticks do not reach the old handler");
    }
  } catch (const std::exception& e) {
    fail(std::string("threw: ") + e.what());
  }
  return failures;
}

struct Tally {
  std::uint64_t scenarios = 0, steps = 0, single = 0, pairs = 0, failed = 0;
};

// The sweep over one scenario: every step with each kind, and with `pairs` every pair of steps
// (the same step twice included) with each pair of kinds.
void sweep(const Scenario& s, bool pairs, Tally& tally) {
  // The first run counts the calls' steps.
  std::uint64_t n = 0;
  {
    Bench b;
    s.setup(b);
    const std::uint64_t before = b.machine.foreground_steps();
    for (const Call& c : s.calls) b.call(c.procedure, c.parameters);
    n = b.machine.foreground_steps() - before;
  }
  ++tally.scenarios;
  tally.steps += n;
  auto report = [&](const std::vector<Injection>& injections, const std::vector<std::string>& failures) {
    if (failures.empty()) return;
    if (++tally.failed <= 10) ADD_FAILURE() << describe(s, injections) << ": " << failures.front();
  };
  report({}, run_once(s, {}));
  for (std::uint64_t k = 1; k <= n; ++k) {
    for (const Kind kind : kKinds) {
      const std::vector<Injection> one = {{k, kind}};
      report(one, run_once(s, one));
      ++tally.single;
    }
  }
  if (!pairs) return;
  for (std::uint64_t i = 1; i <= n; ++i) {
    for (std::uint64_t j = i; j <= n; ++j) {
      for (const Kind first : kPairKinds) {
        for (const Kind second : kPairKinds) {
          const std::vector<Injection> two = {{i, first}, {j, second}};
          report(two, run_once(s, two));
          ++tally.pairs;
        }
      }
    }
  }
}

void summarise(const char* procedure, const Tally& t) {
  const std::uint64_t runs = t.single + t.pairs;
  std::printf("[interleavings] %-8s %llu scenarios, %llu steps, %llu single + %llu pair interleavings: %s\n",
              procedure, static_cast<unsigned long long>(t.scenarios),
              static_cast<unsigned long long>(t.steps), static_cast<unsigned long long>(t.single),
              static_cast<unsigned long long>(t.pairs), t.failed == 0 ? "all pass" : "FAILURES");
  ::testing::Test::RecordProperty("steps", static_cast<int>(t.steps));
  ::testing::Test::RecordProperty("interleavings", static_cast<int>(runs));
  ::testing::Test::RecordProperty("failed", static_cast<int>(t.failed));
  EXPECT_EQ(t.failed, 0u);
}

// Opens the link and lets its NUL go out on the line.
void open_com1(Bench& b) {
  b.call("RS_INIT", {Item::number(1), Item::number(4)});
  b.machine.run_until(b.machine.now() + 3 * b.machine.com(1).settings().frame_time());
}

void run_sweep(const char* procedure, const std::vector<Scenario>& scenarios, bool pairs) {
  Tally t;
  for (const Scenario& s : scenarios) sweep(s, pairs, t);
  summarise(procedure, t);
}

Item S(std::string s) { return Item::character(std::move(s)); }
Item N(double v) { return Item::number(v); }

TEST(EveryTiming, Send) {
  run_sweep("RS_SEND",
            {
                {"a frame with XON, XOFF, ESC and 0xFF in it",
                 open_com1,
                 {{"RS_SEND",
                   {S("\x1bP\x11\x13\xff"
                      "A1")}}}},
                {"the time-out runs out mid-text",
                 [](Bench& b) {
                   open_com1(b);
                   b.call("TIMEOUT", {N(1)});
                   b.machine.run_until(b.machine.timer().next_tick_time() - 8 * pc::kMillisecond);
                 },
                 {{"RS_SEND", {S(std::string(16, 'x'))}}}},
                {"XOFF in force, XON two ticks into the call",
                 [](Bench& b) {
                   open_com1(b);
                   b.receive("\x13");
                   b.peer.send_at(b.machine.now() + 2 * pc::kTickPeriod, "\x11");
                 },
                 {{"RS_SEND", {S("hello")}}}},
            },
            false);
}

TEST(EveryTiming, Recv) {
  run_sweep("RS_RECV",
            {
                {"empty ring, the default time-out runs out", open_com1, {{"RS_RECV", {}}}},
                {"a byte from the printer two ticks into the wait",
                 [](Bench& b) {
                   open_com1(b);
                   b.call("TIMEOUT", {N(4)});
                   b.peer.send_at(b.machine.now() + 2 * pc::kTickPeriod, "Q");
                 },
                 {{"RS_RECV", {}}}},
            },
            false);
}

TEST(EveryTiming, RecvWithAByteWaiting) {
  run_sweep("RS_RECV",
            {{"0xFF waiting",
              [](Bench& b) {
                open_com1(b);
                b.receive("\xff");
              },
              {{"RS_RECV", {}}}},
             {"a byte waiting, a time-out of 1 tick",
              [](Bench& b) {
                open_com1(b);
                b.receive("Z");
                b.call("TIMEOUT", {N(1)});
              },
              {{"RS_RECV", {}}}}},
            true);
}

TEST(EveryTiming, Poll) {
  run_sweep("RS_POLL",
            {{"two bytes waiting",
              [](Bench& b) {
                open_com1(b);
                b.receive(std::string("\0\xff", 2));
              },
              {{"RS_POLL", {}}, {"RS_POLL", {}}}},
             {"empty ring", open_com1, {{"RS_POLL", {}}}},
             {"across the end of the ring",
              [](Bench& b) {
                open_com1(b);
                link.rx_tail.poke(seriallink::kRingSize - 1);
                link.rx_head.poke(seriallink::kRingSize - 1);
                b.receive("ab");
              },
              {{"RS_POLL", {}}, {"RS_POLL", {}}}}},
            true);
}

TEST(EveryTiming, Count) {
  run_sweep("RS_COUNT",
            {{"three bytes waiting",
              [](Bench& b) {
                open_com1(b);
                b.receive("abc");
              },
              {{"RS_COUNT", {}}}},
             {"4,094 waiting across the end of the ring",
              [](Bench& b) {
                open_com1(b);
                link.rx_tail.poke(3);
                link.rx_head.poke(1);
              },
              {{"RS_COUNT", {}}}}},
            true);
}

TEST(EveryTiming, Init) {
  run_sweep("RS_INIT",
            {{"first opening", [](Bench&) {}, {{"RS_INIT", {N(1), N(4)}}}},
             {"opening again, bytes waiting and XOFF in force",
              [](Bench& b) {
                open_com1(b);
                b.receive("ab\x13");
                b.call("RS_DONE");
              },
              {{"RS_INIT", {N(1), N(4)}}}}},
            true);
}

// Opening again while the last send's last character is still shifting out, its holding register
// already empty: that character goes out before the opening's NUL and the new line settings.
TEST(EveryTiming, InitWhileTheTransmitterSends) {
  run_sweep("RS_INIT",
            {{"opening again as the last character of a send goes out",
              [](Bench& b) {
                open_com1(b);
                b.call("RS_SEND", {S("ab")});
                pc::Uart& uart = b.machine.com(1);
                // The b moves into the shift register as the a ends; the opening comes shortly
                // before the b ends too.
                while (!(uart.line_status() & pc::uart::kLsrThrEmpty))
                  b.machine.run_until(b.machine.now() + pc::kStepTime);
                b.machine.run_until(b.machine.now() + uart.settings().frame_time() - 30 * pc::kStepTime);
              },
              {{"RS_INIT", {N(1), N(4)}}},
              std::string("b\0", 2)}},
            false);
}

TEST(EveryTiming, Done) {
  run_sweep("RS_DONE",
            {{"an open link with a byte waiting",
              [](Bench& b) {
                open_com1(b);
                b.receive("x");
              },
              {{"RS_DONE", {}}}}},
            true);
}

TEST(EveryTiming, Timeout) {
  // TIMEOUT itself takes no step that an interrupt could come between; the sweep covers it with
  // the read whose budget it sets, while the rest of an earlier send's time-out runs down.
  run_sweep("TIMEOUT",
            {{"set while a countdown runs, then a read",
              [](Bench& b) {
                open_com1(b);
                b.call("RS_SEND", {S("ab")});
              },
              {{"TIMEOUT", {N(3)}}, {"RS_RECV", {}}}}},
            false);
  Bench b;
  const std::uint64_t before = b.machine.foreground_steps();
  b.call("TIMEOUT", {N(7)});
  EXPECT_EQ(b.machine.foreground_steps(), before);
}

// Quiet calls in a row (an application polling RS_POLL, say) are no spin of the CPU: the
// interpreter runs between them. So the clock does not jump at the next call's first step, and
// the time-out counts from the reload, which comes at once.
TEST(EveryTiming, QuietCallsInARowDoNotWarpTheNextCall) {
  Bench b;
  open_com1(b);
  b.call("TIMEOUT", {N(2)});
  // Two quiet loads each: just enough that the next step would warp if calls counted as a spin.
  for (int i = 0; i < pc::kQuietStepsBeforeWarp / 2; ++i) b.call("RS_POLL");
  const pc::Time called = b.machine.now();
  pc::Time reloaded = 0;
  b.machine.on_foreground_step([&](std::uint64_t) {
    if (reloaded == 0) reloaded = b.machine.now();
  });
  EXPECT_EQ(b.call("RS_RECV"), N(-1));
  const pc::Time ended = b.machine.now();
  EXPECT_LE(reloaded - called, pc::kStepTime);
  EXPECT_GT(ended - reloaded, pc::kTickPeriod);
  EXPECT_LE(ended - reloaded, 2 * pc::kTickPeriod + kSlack);
}

// The injection the sweeps rely on: a tick brought forward comes at once, as one interrupt, and
// the ticks after it keep the period.
TEST(EveryTiming, TickNowComesAtOnceAndKeepsThePeriod) {
  Bench b;
  b.machine.run_until(pc::kTickPeriod / 3);
  const pc::Time at = b.machine.now();
  b.machine.timer().tick_now();
  b.machine.run_until(at);
  EXPECT_EQ(g_ticks_passed_on, 1u);
  EXPECT_EQ(b.machine.timer().next_tick_time(), at + pc::kTickPeriod);
  b.machine.run_until(at + 3 * pc::kTickPeriod);
  EXPECT_EQ(g_ticks_passed_on, 4u);
  EXPECT_EQ(b.machine.timer().ticks(), 4u);
}

}  // namespace
