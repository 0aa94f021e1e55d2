// The tick time-out: the countdown at each BIOS tick, the chain to the tick handler that was there
// before the link opened, and TIMEOUT through the run time.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "support/link_fixture.h"

namespace {

using test::D;
using test::L;
using test::N;
using test::NIL;
using test::S;

// What the counter held each time the previous INT 1Ch handler was called.
std::vector<std::uint16_t> g_chained;
void previous_tick_handler() { g_chained.push_back(seriallink::link.timeout_counter.peek()); }

class Tick : public test::LinkTest {
 protected:
  void SetUp() override {
    g_chained.clear();
    machine().set_vector(0x1C, pc::code_address(previous_tick_handler, "PREVIOUS_TICK"));
  }
};

// COM1 open on IRQ 4, over the counting handler.
class OpenTick : public Tick {
 protected:
  void SetUp() override {
    Tick::SetUp();
    open();
  }
};

TEST_F(OpenTick, OneTickTakesOneOffDownToZeroThenChainsOnce) {
  struct Case {
    std::uint16_t before, after;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {18, 17}, {65535, 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    g_chained.clear();
    link().timeout_counter.poke(c.before);
    machine().run_ticks(1);
    EXPECT_EQ(link().timeout_counter.peek(), c.after);
    EXPECT_EQ(g_chained, std::vector<std::uint16_t>{c.after});  // once, after the decrement
  }
}

// Each tick, from the BIOS's INT 08h: INT 1Ch into the link's handler, which touches no port and
// makes one far call as into an interrupt handler, to the handler that was there before.
TEST_F(OpenTick, EachTickIsChainedOnceAndTouchesNoPort) {
  machine().run_ticks(1);  // the opening's NUL has gone out
  machine().trace().keep(true);
  machine().run_ticks(2);
  const std::string tick_isr = pc::format_far(pc::code_address(seriallink::RS_TICK_ISR, "RS_TICK_ISR"));
  const std::string previous = pc::format_far(pc::code_address(previous_tick_handler, "PREVIOUS_TICK"));
  std::vector<std::string> lines;
  for (const pc::TraceRecord& r : machine().trace().records()) {
    const std::string line = pc::format_record(r);
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  const std::vector<std::string> one_tick = {"irq 0 int 08 F000:FEA5 BIOS_TIMER",
                                             "int 1C " + tick_isr + " RS_TICK_ISR",
                                             "call " + previous + " PREVIOUS_TICK", "out 0020 20"};
  std::vector<std::string> expected = one_tick;
  expected.insert(expected.end(), one_tick.begin(), one_tick.end());
  EXPECT_EQ(lines, expected);
}

// RS_RECV reloads the counter from TIMEOUT's value and waits for nothing but the counter: it gives
// up at exactly the N-th tick, and the counter then stays at 0 while ticks go on being chained.
TEST_F(OpenTick, ReloadRunsOutAtTheNthTickAndStays) {
  for (const std::uint16_t n : {0, 1, 2, 18, 300}) {
    SCOPED_TRACE(n);
    g_chained.clear();
    call("TIMEOUT", {N(n)});
    EXPECT_EQ(call("RS_RECV"), N(-1));
    machine().run_ticks(3);
    std::vector<std::uint16_t> expected;
    for (int left = n - 1; left >= 0; --left) expected.push_back(static_cast<std::uint16_t>(left));
    expected.insert(expected.end(), 3, 0);
    EXPECT_EQ(g_chained, expected);
    EXPECT_EQ(link().timeout_counter.peek(), 0);
  }
}

TEST_F(Tick, TimeoutStoresTheLow16BitsOfTheIntegerPart) {
  struct Case {
    std::vector<rt::Item> parameters;
    std::uint16_t stored;
  };
  const Case cases[] = {
      {{N(0)}, 0},           {{}, 0},          {{NIL}, 0},         {{S("18")}, 0},       {{L(true)}, 0},
      {{D(2024, 5, 17)}, 0}, {{N(-1)}, 65535}, {{N(-18)}, 65518},  {{N(65536)}, 0},      {{N(70000)}, 4464},
      {{N(18.9)}, 18},       {{N(-0.5)}, 0},   {{N(-2.9)}, 65534}, {{N(36), N(99)}, 36}, {{N(1), S("x")}, 1},
      {{N(36)}, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "parameter 1: "
                                    << (c.parameters.empty() ? "none" : test::describe(c.parameters[0])));
    link().timeout_ticks = 1234;
    link().timeout_counter.poke(777);
    EXPECT_EQ(call("TIMEOUT", c.parameters), NIL);
    EXPECT_EQ(link().timeout_ticks, c.stored);
    EXPECT_EQ(link().timeout_counter.peek(), 777);
  }
}

TEST_F(OpenTick, TimeoutLeavesARunningCountdownAlone) {
  link().timeout_counter.poke(10);
  machine().run_ticks(2);
  EXPECT_EQ(call("TIMEOUT", {N(100)}), NIL);
  EXPECT_EQ(link().timeout_counter.peek(), 8);
  machine().run_ticks(3);
  EXPECT_EQ(link().timeout_counter.peek(), 5);
  g_chained.clear();
  EXPECT_EQ(call("RS_RECV"), N(-1));  // the new value counts from the next reload
  EXPECT_EQ(g_chained.size(), 100u);
}

TEST_F(Tick, TimeoutBeforeTheFirstOpeningTakesEffect) {
  EXPECT_EQ(call("TIMEOUT", {N(3)}), NIL);
  open();
  EXPECT_EQ(call("RS_RECV"), N(-1));
  EXPECT_EQ(g_chained, (std::vector<std::uint16_t>{2, 1, 0}));
}

}  // namespace
