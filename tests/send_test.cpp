// RS_SEND: the text up to its first zero byte, byte by byte under XON/XOFF from the printer,
// within one time-out budget for the whole call.
#include <cstdint>
#include <string>
#include <vector>

#include "support/link_fixture.h"

namespace {

using test::D;
using test::L;
using test::N;
using test::NIL;
using test::S;

constexpr std::uint16_t kCom1Data = 0x3F8;
constexpr std::uint16_t kCom1LineStatus = 0x3FD;
constexpr std::uint8_t kThrEmpty = 0x20;
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;

// Bytes written to COM1's transmitter holding register among the kept trace records.
int transmitter_writes(const pc::Trace& trace) {
  int n = 0;
  for (const pc::TraceRecord& r : trace.records())
    if (r.kind == pc::TraceKind::port_out && r.a == kCom1Data) n += static_cast<int>(r.repeat);
  return n;
}

// An open link on COM1, IRQ 4, with the NUL of the opening already on the line and forgotten,
// and the trace kept from here on.
class Send : public test::LinkTest {
 protected:
  void SetUp() override {
    open();
    machine().run_ticks(1);
    peer.clear_received();
    machine().trace().keep(true);
    machine().trace().clear();
  }

  void set_timeout(int ticks) { ASSERT_EQ(call("TIMEOUT", {N(ticks)}), NIL); }
  rt::Item send(std::string text) { return call("RS_SEND", {S(std::move(text))}); }

  // What the far end has got once the transmitter has emptied.
  std::string line() {
    machine().run_until(machine().now() + pc::kTickPeriod);
    return peer.received_bytes();
  }

  // Idles so that the next timer tick comes `before_tick` after now.
  void idle_until_tick_in(pc::Time before_tick) {
    pc::Time at = machine().timer().next_tick_time() - before_tick;
    if (at < machine().now()) at += pc::kTickPeriod;
    machine().run_until(at);
  }

  std::uint64_t ticks() { return machine().timer().ticks(); }
};

TEST_F(Send, EmptyTextIsTrueWritesNothingAndReloadsWhateverTheTimeout) {
  for (const int timeout : {0, 1, 18, 65535}) {
    for (const std::string& text : {std::string(), std::string("\0AB", 3)}) {
      SCOPED_TRACE(testing::Message() << "timeout " << timeout << ", text of " << text.size());
      set_timeout(timeout);
      link().timeout_counter.poke(7);
      machine().trace().clear();
      EXPECT_EQ(send(text), L(true));
      EXPECT_TRUE(machine().trace().records().empty()) << machine().trace().text();
      EXPECT_EQ(link().timeout_counter.peek(), timeout);
    }
  }
  EXPECT_EQ(line(), "");
}

TEST_F(Send, ZeroTimeoutGivesUpBeforeLookingAtTheFlagOrTheTransmitter) {
  set_timeout(0);
  EXPECT_EQ(send("AB"), L(false));
  EXPECT_TRUE(machine().trace().records().empty()) << machine().trace().text();
  EXPECT_EQ(line(), "");
}

// The printer sends XOFF right after the third byte was written, then XON some ticks later or
// never within the budget.
TEST_F(Send, XoffHoldsBackTheRestUntilXonOrTheEndOfTheBudget) {
  struct Case {
    int timeout;
    int xon_after_ticks;  // 0: no XON
    bool result;
    const char* on_line;
  };
  const Case cases[] = {
      {3, 0, false, "ABC"},
      {3, 5, false, "ABC"},
      {18, 2, true, "ABCDEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << ", XON after " << c.xon_after_ticks);
    peer.clear_received();
    machine().trace().clear();
    set_timeout(c.timeout);
    pc::Time xoff_at = 0;
    machine().on_foreground_step([&](std::uint64_t) {
      if (xoff_at != 0 || transmitter_writes(machine().trace()) != 3) return;
      xoff_at = machine().now();
      com1().land(kXoff);
      if (c.xon_after_ticks != 0)
        machine().schedule(xoff_at + c.xon_after_ticks * pc::kTickPeriod,
                           [this](pc::Time) { com1().land(kXon); });
    });
    const std::uint64_t ticks_before = ticks();
    EXPECT_EQ(send("ABCDEF"), L(c.result));
    machine().on_foreground_step(nullptr);
    if (!c.result) {
      EXPECT_EQ(ticks() - ticks_before, static_cast<std::uint64_t>(c.timeout));
    }
    machine().run_ticks(static_cast<std::uint64_t>(c.xon_after_ticks) + 1);
    EXPECT_EQ(peer.received_bytes(), c.on_line);
    if (c.result) {
      ASSERT_EQ(peer.received().size(), 6u);
      EXPECT_GT(peer.received()[3].at, xoff_at + c.xon_after_ticks * pc::kTickPeriod);
    }
    com1().land(kXon);  // the next case starts with sending permitted
    machine().run_ticks(1);
  }
}

TEST_F(Send, XoffWhileAByteWaitsForTheTransmitterHoldsBackOnlyTheNextByte) {
  set_timeout(3);
  bool landed = false;
  machine().on_foreground_step([&](std::uint64_t) {
    const auto& records = machine().trace().records();
    if (landed || transmitter_writes(machine().trace()) != 1 || records.empty()) return;
    const pc::TraceRecord& last = records.back();
    if (last.kind == pc::TraceKind::port_in && last.a == kCom1LineStatus && (last.b & kThrEmpty) == 0) {
      landed = true;
      com1().land(kXoff);
    }
  });
  EXPECT_EQ(send("ABCD"), L(false));
  machine().on_foreground_step(nullptr);
  ASSERT_TRUE(landed);
  EXPECT_EQ(line(), "AB");
  EXPECT_EQ(link().send_permitted.peek(), 0);
}

// A one-tick budget and a one-byte text on an idle line: the tick falls on a chosen step of the
// call. The counter is tested before the flag, before each look at the transmitter and after the
// byte; a byte that has passed the last test before the write goes out, and the call then still
// ends with false.
TEST_F(Send, OneTickBudgetWithTheTickOnEachStepOfTheCall) {
  struct Case {
    int step;
    const char* what;
    bool result;
    const char* on_line;
  };
  const Case cases[] = {
      {1, "the reload", true, "A"},
      {2, "the flow wait's test of the counter", false, ""},
      {3, "the load of the flag", false, ""},
      {4, "the transmitter wait's test of the counter", false, ""},
      {5, "the status read", false, "A"},
      {6, "the write", false, "A"},
      {7, "the test of the counter after the byte", false, "A"},
      {8, "the first step after the call", true, "A"},
  };
  set_timeout(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tick on step " << c.step << ", " << c.what);
    peer.clear_received();
    idle_until_tick_in(c.step * pc::kStepTime);
    const std::uint64_t before = ticks();
    const std::uint64_t first_step = machine().foreground_steps() + 1;
    std::uint64_t tick_step = 0;
    machine().on_foreground_step([&](std::uint64_t n) {
      if (tick_step == 0 && ticks() != before) tick_step = n - first_step + 1;
    });
    EXPECT_EQ(send("A"), L(c.result));
    if (tick_step == 0) machine().step();  // the step after the call, to see the tick come
    machine().on_foreground_step(nullptr);
    EXPECT_EQ(tick_step, static_cast<std::uint64_t>(c.step));
    EXPECT_EQ(line(), c.on_line);
  }
}

TEST_F(Send, BytesGoOutUnchangedUpToTheFirstZeroByte) {
  std::string high = "\x11\x13\x1B";
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  struct Case {
    std::string text;
    std::string on_line;
  };
  const Case cases[] = {
      {std::string("AB\0CD", 5), "AB"},
      {high, high},
      {high + std::string(1, '\0') + "tail", high},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::describe(S(c.text)));
    peer.clear_received();
    EXPECT_EQ(send(c.text), L(true));
    EXPECT_EQ(line(), c.on_line);
  }
}

TEST_F(Send, EachCallGetsTheWholeBudgetAfresh) {
  set_timeout(2);
  com1().land(kXoff);
  EXPECT_EQ(send("A"), L(false));
  EXPECT_EQ(link().timeout_counter.peek(), 0);
  com1().land(kXon);
  machine().run_ticks(1);
  EXPECT_EQ(send("BC"), L(true));
  EXPECT_EQ(link().timeout_counter.peek(), 2);  // sent in about 2 ms: no tick came
  EXPECT_EQ(line(), "BC");
}

// 896 characters take a little less than 17 tick periods at 9600 bit/s, 960 a whole second,
// more than 18 periods hold. The default budget of 18 ticks may end after only a little more
// than 17 periods, depending on where the first tick falls after the call.
TEST_F(Send, LineTimeWithTheDefaultBudgetWhateverThePhaseOfTheTimer) {
  std::vector<pc::Time> phases;
  for (int steps = 1; steps <= 8; ++steps) phases.push_back(steps * pc::kStepTime);
  for (int k = 1; k < 24; ++k) phases.push_back(k * (pc::kTickPeriod / 24));
  phases.push_back(pc::kTickPeriod - pc::kStepTime);
  for (const pc::Time phase : phases) {
    SCOPED_TRACE(testing::Message() << "next tick " << pc::format_time(phase) << " s after the call");
    peer.clear_received();
    idle_until_tick_in(phase);
    EXPECT_EQ(send(std::string(896, 'x')), L(true));
    EXPECT_EQ(line().size(), 896u);
    idle_until_tick_in(phase);
    EXPECT_EQ(send(std::string(960, 'y')), L(false));
    machine().run_ticks(1);
  }
}

TEST_F(Send, StalledTransmitterWritesNothingAndTakesTheWholeBudget) {
  set_timeout(3);
  com1().set_transmitter_stalled(true);
  const pc::Time start = machine().now();
  const std::uint64_t ticks_before = ticks();
  EXPECT_EQ(send("AB"), L(false));
  EXPECT_EQ(ticks() - ticks_before, 3u);
  EXPECT_GT(machine().now() - start, 2 * pc::kTickPeriod);
  EXPECT_LE(machine().now() - start, 3 * pc::kTickPeriod + 100 * pc::kStepTime);
  EXPECT_EQ(transmitter_writes(machine().trace()), 0);
  com1().set_transmitter_stalled(false);
  EXPECT_EQ(line(), "");
}

TEST_F(Send, WithoutACharacterParameterNothingIsWrittenAndTheResultIsFalse) {
  const std::vector<std::vector<rt::Item>> no_text = {{}, {NIL}, {N(65)}, {L(true)}, {D(2026, 12, 26)}};
  for (const auto& parameters : no_text) {
    SCOPED_TRACE(parameters.empty() ? "missing" : test::describe(parameters[0]));
    machine().trace().clear();
    EXPECT_EQ(call("RS_SEND", parameters), L(false));
    EXPECT_EQ(transmitter_writes(machine().trace()), 0);
  }
  EXPECT_EQ(call("RS_SEND", {S(""), N(1)}), L(true));
  EXPECT_EQ(line(), "");
}

class SendOnAClosedLink : public test::LinkTest {};

TEST_F(SendOnAClosedLink, WritesNothingLeavesTheCounterAndReturnsFalseAtOnce) {
  for (const bool after_closing : {false, true}) {
    SCOPED_TRACE(after_closing ? "after closing" : "before the first opening");
    if (after_closing) {
      open();
      com1().land(kXoff);  // would hold the bytes back for ever
      ASSERT_EQ(call("RS_DONE"), NIL);
    }
    link().timeout_counter.poke(7);
    machine().trace().keep(true);
    machine().trace().clear();
    const std::uint64_t steps = machine().steps();
    EXPECT_EQ(call("RS_SEND", {S("AB")}), L(false));
    EXPECT_EQ(machine().steps(), steps);
    EXPECT_TRUE(machine().trace().records().empty()) << machine().trace().text();
    EXPECT_EQ(link().timeout_counter.peek(), 7);
  }
}

}  // namespace
