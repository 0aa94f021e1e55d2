// RS_COUNT, RS_POLL and RS_RECV: what the printer sent, out of the receive ring.
#include <cstdint>
#include <string>
#include <vector>

#include "support/link_fixture.h"

namespace {

using test::L;
using test::N;
using test::NIL;
using test::S;

constexpr pc::Time kAtOnce = 20 * pc::kStepTime;  // a call that does not wait

class Read : public test::LinkTest {
 protected:
  void set_timeout(int ticks) { ASSERT_EQ(call("TIMEOUT", {N(ticks)}), NIL); }
  std::uint64_t ticks() { return machine().timer().ticks(); }

  // Lets the far end's bytes land and the receive handler put them in the ring.
  void receive(const std::string& bytes) {
    peer.send(bytes);
    machine().run_ticks(1);
  }

  // Puts bytes into the ring as the receive handler would have left them, from slot `from` on.
  void fill_ring(std::uint16_t from, const std::string& bytes) {
    link().rx_tail.poke(from);
    std::uint16_t i = from;
    for (const char c : bytes) {
      link().rx_ring[i].poke(static_cast<std::uint8_t>(c));
      i = (i + 1) & seriallink::kRingMask;
    }
    link().rx_head.poke(i);
  }

  // Idles so that the next timer tick comes `before_tick` after now.
  void idle_until_tick_in(pc::Time before_tick) {
    pc::Time at = machine().timer().next_tick_time() - before_tick;
    if (at < machine().now()) at += pc::kTickPeriod;
    machine().run_until(at);
  }

  // The call's result, checked to have come without waiting.
  rt::Item at_once(std::string_view name, std::vector<rt::Item> parameters = {}) {
    const pc::Time start = machine().now();
    rt::Item result = call(name, std::move(parameters));
    EXPECT_LE(machine().now() - start, kAtOnce) << name;
    return result;
  }
};

TEST_F(Read, AtProgramStartNothingIsWaiting) {
  EXPECT_EQ(call("RS_COUNT"), N(0));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

TEST_F(Read, BytesComeOutInOrderAsZeroTo255) {
  open();
  receive(std::string("A\0\xFF", 3));
  EXPECT_EQ(call("RS_COUNT"), N(3));
  EXPECT_EQ(call("RS_POLL"), N(65));
  EXPECT_EQ(at_once("RS_RECV"), N(0));
  EXPECT_EQ(call("RS_POLL"), N(255));
  EXPECT_EQ(call("RS_COUNT"), N(0));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

TEST_F(Read, FlowControlBytesAreNeverHandedOut) {
  open();
  receive(
      "\x11"
      "A\x13"
      "B\x11");
  EXPECT_EQ(call("RS_COUNT"), N(2));
  EXPECT_EQ(at_once("RS_RECV"), N('A'));
  EXPECT_EQ(call("RS_POLL"), N('B'));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

TEST_F(Read, TheReaderWrapsRoundTheEndOfTheRing) {
  open();
  fill_ring(4094, "wxyz");
  EXPECT_EQ(link().rx_head.peek(), 2);
  EXPECT_EQ(call("RS_COUNT"), N(4));
  EXPECT_EQ(call("RS_POLL"), N('w'));
  EXPECT_EQ(at_once("RS_RECV"), N('x'));
  EXPECT_EQ(link().rx_tail.peek(), 0);
  EXPECT_EQ(call("RS_POLL"), N('y'));
  EXPECT_EQ(at_once("RS_RECV"), N('z'));
  EXPECT_EQ(link().rx_tail.peek(), 2);
  EXPECT_EQ(call("RS_COUNT"), N(0));
}

TEST_F(Read, CountIsTheDistanceFromTailToHeadAndNeverTheWholeRing) {
  for (const std::uint16_t tail : {0, 1, 2, 2047, 2048, 4094, 4095}) {
    link().rx_tail.poke(tail);
    for (std::uint16_t head = 0; head < seriallink::kRingSize; ++head) {
      link().rx_head.poke(head);
      const int waiting = (head - tail + seriallink::kRingSize) % seriallink::kRingSize;
      ASSERT_EQ(call("RS_COUNT"), N(waiting)) << "head " << head << ", tail " << tail;
    }
  }
}

TEST_F(Read, ZeroTimeoutGivesMinusOneAtOnceAndLeavesTheBytes) {
  open();
  receive("AB");
  set_timeout(0);
  EXPECT_EQ(at_once("RS_RECV"), N(-1));
  EXPECT_EQ(call("RS_COUNT"), N(2));
  EXPECT_EQ(call("RS_POLL"), N('A'));
  EXPECT_EQ(at_once("RS_RECV"), N(-1));
  EXPECT_EQ(call("RS_POLL"), N('B'));
}

// With 18 ticks each call on an empty ring gives up at the 18th tick after it started, and a byte
// that comes later waits for the next read.
TEST_F(Read, EmptyRingWaitsTheWholeTimeoutOnEveryCall) {
  open();
  machine().run_ticks(1);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(testing::Message() << "call " << round);
    const std::uint64_t before = ticks();
    const pc::Time start = machine().now();
    EXPECT_EQ(call("RS_RECV"), N(-1));
    EXPECT_EQ(ticks() - before, 18u);
    EXPECT_GT(machine().now() - start, 17 * pc::kTickPeriod);
    EXPECT_LE(machine().now() - start, 18 * pc::kTickPeriod + kAtOnce);
  }
  receive("Q");
  EXPECT_EQ(at_once("RS_RECV"), N('Q'));
}

// TIMEOUT(1) and a byte waiting: the one tick of the budget falls on a chosen step of the call.
// Only a tick after the reload and before the first test of the counter makes it give up.
TEST_F(Read, OneTickBudgetAndATickBetweenTheReloadAndTheFirstTest) {
  open();
  receive("abc");
  set_timeout(1);
  struct Case {
    int step;  // of the call, on which the tick comes
    const char* what;
    bool gives_up;
  };
  const Case cases[] = {
      {1, "the reload", false},
      {2, "the load of the read index", true},
      {3, "the first test of the counter", true},
      {4, "the first load of the write index", false},
  };
  char next = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tick on step " << c.step << ", " << c.what);
    idle_until_tick_in(c.step * pc::kStepTime);
    const std::uint64_t before = ticks();
    const std::uint64_t first_step = machine().foreground_steps() + 1;
    std::uint64_t tick_step = 0;
    machine().on_foreground_step([&](std::uint64_t n) {
      if (tick_step == 0 && machine().timer().ticks() != before) tick_step = n - first_step + 1;
    });
    const rt::Item result = call("RS_RECV");
    machine().on_foreground_step(nullptr);
    EXPECT_EQ(tick_step, static_cast<std::uint64_t>(c.step));
    EXPECT_EQ(ticks() - before, 1u);
    if (c.gives_up) {
      EXPECT_EQ(result, N(-1));
    } else {
      EXPECT_EQ(result, N(next++));
    }
  }
  EXPECT_EQ(call("RS_POLL"), N(next));
}

TEST_F(Read, AByteArrivingDuringTheWaitIsReturnedAtOnce) {
  open();
  machine().run_ticks(1);
  machine().trace().keep(true);
  const std::uint64_t before = ticks();
  peer.send_at(machine().now() + 3 * pc::kTickPeriod + pc::kTickPeriod / 3, "Q");
  EXPECT_EQ(call("RS_RECV"), N('Q'));
  const std::uint64_t elapsed = ticks() - before;
  EXPECT_EQ(elapsed, 3u);
  EXPECT_EQ(link().timeout_counter.peek(), 18 - elapsed);
  pc::Time landed = 0;
  for (const pc::TraceRecord& r : machine().trace().records())
    if (r.kind == pc::TraceKind::line_in) landed = r.at;
  ASSERT_NE(landed, 0);
  EXPECT_LE(machine().now() - landed, kAtOnce);
}

TEST_F(Read, BytesWaitingAtClosingAreStillHandedOutAfterItAndAfterTheNextOpening) {
  open();
  receive("wxyz");
  ASSERT_EQ(call("RS_DONE"), NIL);
  EXPECT_EQ(call("RS_COUNT"), N(4));
  EXPECT_EQ(call("RS_POLL"), N('w'));
  EXPECT_EQ(at_once("RS_RECV"), N('x'));
  open();
  EXPECT_EQ(call("RS_COUNT"), N(2));
  EXPECT_EQ(at_once("RS_RECV"), N('y'));
  EXPECT_EQ(call("RS_POLL"), N('z'));
}

TEST_F(Read, ParametersChangeNothing) {
  open();
  receive("AB");
  EXPECT_EQ(call("RS_COUNT", {N(1), S("x")}), N(2));
  EXPECT_EQ(call("RS_POLL", {N(5)}), N('A'));
  EXPECT_EQ(at_once("RS_RECV", {N(0)}), N('B'));  // not taken as a time-out
  EXPECT_EQ(call("RS_POLL", {L(true)}), N(-1));
  const std::uint64_t before = ticks();
  EXPECT_EQ(call("RS_RECV", {N(1), S("x")}), N(-1));
  EXPECT_EQ(ticks() - before, 18u);
}

// Nothing counts the time-out down on a closed link: a read there never waits.
TEST_F(Read, OnAClosedLinkRecvNeverWaits) {
  for (const bool after_closing : {false, true}) {
    SCOPED_TRACE(after_closing ? "after closing" : "before the first opening");
    if (after_closing) {
      open();
      ASSERT_EQ(call("RS_DONE"), NIL);
    }
    set_timeout(18);
    link().timeout_counter.poke(3);
    EXPECT_EQ(at_once("RS_RECV"), N(-1));
    EXPECT_EQ(link().timeout_counter.peek(), 18);  // reloaded all the same
    fill_ring(link().rx_tail.peek(), "k");
    set_timeout(0);
    EXPECT_EQ(at_once("RS_RECV"), N(-1));
    EXPECT_EQ(call("RS_COUNT"), N(1));
    set_timeout(5);
    EXPECT_EQ(at_once("RS_RECV"), N('k'));
    EXPECT_EQ(at_once("RS_RECV"), N(-1));
  }
}

}  // namespace
