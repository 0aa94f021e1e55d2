// The timer chip's channel 0 on IRQ 0 and the BIOS's tick chain: INT 08h counts the tick, gives
// the program its INT 1Ch, then ends the interrupt.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/code.h"
#include "platform/dos.h"
#include "platform/io.h"
#include "platform/machine.h"

namespace {

// The machine's state as sampled inside INT 1Ch, kept so that a test can check it after the run.
struct TickSeen {
  pc::Time at;
  std::uint32_t bios_count;
  std::uint8_t isr;
  bool interrupts_enabled;
};
// Global because the interrupt handler is a plain function with no context argument; the fixture's
// constructor empties it for each test.
std::vector<TickSeen> g_ticks;

void user_tick() {
  pc::Machine& m = pc::Machine::current();
  g_ticks.push_back({m.now(), m.bios_tick_count(), m.pic().isr(), m.interrupts_enabled()});
}

class TimerTest : public ::testing::Test {
 protected:
  explicit TimerTest(pc::MachineOptions options = {}) : m(options) { g_ticks.clear(); }
  void hook_user_tick() { dos::set_vector(0x1C, pc::code_address(user_tick, "USER_TICK")); }

  pc::Machine m;
};

TEST_F(TimerTest, TheTickComesEvery65536ClocksOf1193182Hz) {
  // Cross-multiplied so that the check is exact in integers: a tick is a whole number of time
  // units, and multiples of it do not drift.
  EXPECT_EQ(pc::kTickPeriod * 1'193'182, 65'536 * pc::kClockHz);
  EXPECT_NEAR(pc::seconds(pc::kTickPeriod), 54.925e-3, 1e-6);
}

TEST_F(TimerTest, OneVirtualSecondBrings18TicksToInterrupt1Ch) {
  // The first tick one period after power-on: ticks at 54.9 ms, ..., 18 x 54.9 = 988.7 ms;
  // the 19th comes at 1,043.6 ms.
  hook_user_tick();
  m.run_until(pc::kClockHz);
  EXPECT_EQ(g_ticks.size(), 18u);
  EXPECT_EQ(m.timer().ticks(), 18u);
  EXPECT_EQ(m.bios_tick_count(), 18u);
  EXPECT_EQ(m.interrupts_taken(), 18u) << "each tick its own interrupt";
  for (std::size_t i = 0; i < g_ticks.size(); ++i) {
    const auto n = static_cast<pc::Time>(i + 1);
    // Measured from power-on, not from the tick before, so a small error in each period would add
    // up and show.
    EXPECT_EQ(g_ticks[i].at, n * pc::kTickPeriod) << i;
    EXPECT_EQ(g_ticks[i].bios_count, i + 1) << "counted before INT 1Ch";
  }
}

// The 19th tick comes 18 periods after the first, so it falls within the second only if first_tick
// is at most second - 18 periods. An event due exactly at the end of run_until still counts; one
// time unit later it does not.
TEST_F(TimerTest, TheTimerPhaseDecidesWhether18Or19TicksFallInASecond) {
  const pc::Time second = pc::kClockHz;
  const struct {
    pc::Time first_tick;
    std::uint64_t expected;
  } cases[] = {
      {1, 19},
      {second - 18 * pc::kTickPeriod, 19},  // the 19th exactly at the end of the second
      {second - 18 * pc::kTickPeriod + 1, 18},
      {pc::kTickPeriod, 18},
  };
  for (const auto& c : cases) {
    // The phase is fixed at construction, so each case needs a machine of its own.
    pc::Machine machine({.first_tick = c.first_tick});
    machine.run_until(second);
    EXPECT_EQ(machine.bios_tick_count(), c.expected) << c.first_tick;
  }
}

TEST_F(TimerTest, TheBiosCountsThenCallsInterrupt1ChThenSendsEoi) {
  hook_user_tick();
  m.trace().keep(true);
  m.run_ticks(1);
  ASSERT_EQ(g_ticks.size(), 1u);
  EXPECT_EQ(g_ticks[0].bios_count, 1u);
  // Bit 0 stands for IRQ 0. It stays set until the EOI, which the BIOS sends only after INT 1Ch
  // has returned.
  EXPECT_EQ(g_ticks[0].isr, 0x01) << "IRQ 0 is still in service in INT 1Ch";
  EXPECT_FALSE(g_ticks[0].interrupts_enabled);
  EXPECT_EQ(m.pic().isr(), 0x00);
  EXPECT_TRUE(m.interrupts_enabled());

  const std::vector<pc::TraceRecord>& r = m.trace().records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, pc::TraceKind::hardware_interrupt);
  EXPECT_EQ(r[0].a, 0);
  EXPECT_EQ(r[0].b, 0x08);
  EXPECT_EQ(r[0].target, pc::kBiosTimerHandler);
  EXPECT_EQ(r[1].kind, pc::TraceKind::software_interrupt);
  EXPECT_EQ(r[1].a, 0x1C);
  EXPECT_EQ(r[1].target, pc::code_address(user_tick, "USER_TICK"));
  EXPECT_EQ(r[2].kind, pc::TraceKind::port_out);
  // The EOI command, 0x20, goes to the interrupt controller's command port, also 0x20. Being the
  // last record shows that it follows the user's handler.
  EXPECT_EQ(r[2].a, 0x20);
  EXPECT_EQ(r[2].b, 0x20);
}

TEST_F(TimerTest, TheBiosOwnInterrupt1ChOnlyReturns) {
  EXPECT_EQ(m.vector(0x08), pc::kBiosTimerHandler);
  EXPECT_EQ(m.vector(0x1C), pc::kBiosIret);
  m.trace().keep(true);
  m.run_ticks(2);
  EXPECT_EQ(m.bios_tick_count(), 2u);
  // Two ticks of three records each: the hardware interrupt, INT 1Ch and the EOI. The bare return
  // adds none.
  EXPECT_EQ(m.trace().records().size(), 6u) << m.trace().text();
  EXPECT_EQ(m.pic().isr(), 0x00);
}

TEST_F(TimerTest, EveryTickIsItsOwnInterruptWhileTheForegroundRuns) {
  hook_user_tick();
  const std::uint64_t before = m.steps();
  while (m.timer().ticks() < 5) pc::inb(0x3FD);
  EXPECT_EQ(g_ticks.size(), 5u);
  EXPECT_EQ(m.interrupts_taken(), 5u);
  for (std::size_t i = 0; i < g_ticks.size(); ++i)
    EXPECT_EQ(g_ticks[i].at, static_cast<pc::Time>(i + 1) * pc::kTickPeriod) << i;
  // Five ticks span about 275 ms of polling, yet fewer than 500 steps may be spent on it.
  EXPECT_LT(m.steps() - before, 5u * 100u) << "the spin was warped";
}

TEST_F(TimerTest, AnHourOfIdleTicksCompletes) {
  hook_user_tick();
  // 65,535 x 54.925 ms is about 3,599.5 s, just short of an hour.
  m.run_ticks(65'535);
  EXPECT_EQ(m.timer().ticks(), 65'535u);
  EXPECT_EQ(m.bios_tick_count(), 65'535u);
  EXPECT_EQ(g_ticks.size(), 65'535u);
  EXPECT_EQ(m.interrupts_taken(), 65'535u);
  EXPECT_EQ(g_ticks.back().at, 65'535 * pc::kTickPeriod);
  EXPECT_EQ(m.pic().isr(), 0x00);
}

}  // namespace
