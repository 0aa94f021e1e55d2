// The emulated PC's CPU: steps, when interrupts are taken, the vector table and the faults of a
// call to nowhere, idle warp, the step hook, and the trace that makes every run reproducible.
#include "platform/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/code.h"
#include "platform/dos.h"
#include "platform/io.h"
#include "platform/scripted_peer.h"
#include "platform/shared.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr std::uint16_t kPicCommand = 0x20, kPicMask = 0x21;
// The controller's mask starts as 0xB8 in these tests, and clearing bit 4 (0x10) gives 0xA8. A set
// bit blocks its line, so IRQ 0 stays open and the timer keeps ticking.
constexpr std::uint8_t kEoi = 0x20, kMaskWithIrq4Open = 0xA8;
constexpr int kLine = 4;
constexpr int kSource = 5;  // which output drives the line: any one device

// State shared between the handlers below and the tests.
pc::Shared<std::uint16_t> g_value;
// A snapshot taken on entry to irq4_handler. The tests check it after the handler has returned,
// when the flag and the in-handler state have already gone back.
struct HandlerSaw {
  std::uint64_t foreground_steps;
  bool interrupts_enabled, in_handler;
};
// These are globals because a handler is a plain function without arguments, reached through the
// vector table, and so can't capture a test's locals. The fixture's constructor resets them.
std::vector<HandlerSaw> g_irq4;
int g_user_ticks_inside_irq4 = 0;
bool g_in_irq4 = false;

// IRQ 4: notes what it saw, stores into the shared value, ends the interrupt.
void irq4_handler() {
  pc::Machine& m = pc::Machine::current();
  // Recorded before the store and the EOI, which are steps themselves, so the entry shows the
  // state in which the interrupt was taken.
  g_irq4.push_back({m.foreground_steps(), m.interrupts_enabled(), m.in_interrupt_handler()});
  // peek makes no step, so the handler costs exactly two, this store and the EOI.
  // TheStepHookSeesForegroundStepsOnly counts on that.
  g_value.store(static_cast<std::uint16_t>(g_value.peek() + 1));
  // The request is withdrawn before the EOI, so that none from this source is still standing when
  // the controller is free to deliver again.
  m.pic().set_input(kLine, kSource, false);
  pc::outb(kPicCommand, kEoi);
}

// IRQ 4: keeps the CPU busy until the next timer tick has risen at the controller.
void slow_irq4_handler() {
  pc::Machine& m = pc::Machine::current();
  g_in_irq4 = true;
  // The handler runs with the interrupt flag clear, so the tick can be raised at the controller
  // but not taken. The loads in the loop are what moves machine time on; without a step in there
  // the count would stay as it is.
  const std::uint64_t ticks = m.timer().ticks();
  while (m.timer().ticks() == ticks) g_value.load();
  m.pic().set_input(kLine, kSource, false);
  pc::outb(kPicCommand, kEoi);
  g_in_irq4 = false;
}

// INT 1Ch: counts the shared value down to 0, as a time-out does.
void count_down_tick() {
  // g_in_irq4 is set just for the span of slow_irq4_handler, so a count here would mean that the
  // tick had nested inside it.
  if (g_in_irq4) ++g_user_ticks_inside_irq4;
  const std::uint16_t v = g_value.load();
  // Stops at 0; a further decrement would wrap to 65535 and the waiting loops would start a new
  // hour-long count.
  if (v != 0) g_value.store(static_cast<std::uint16_t>(v - 1));
}

class MachineTest : public ::testing::Test {
 protected:
  // GivingUp passes its own options through here. The shared state outlives a test, so it is put
  // back for each new fixture; poke does it without making a step.
  explicit MachineTest(pc::MachineOptions options = {}) : m(options) {
    g_value.poke(0);
    g_irq4.clear();
    g_user_ticks_inside_irq4 = 0;
    g_in_irq4 = false;
  }
  void install_irq4(pc::Routine handler, const char* name) {
    // IRQ 4 arrives at vector 8 + 4 = 0Ch. The vector is set before the mask is opened, so a
    // request that is already waiting finds the new handler and not the BIOS default.
    dos::set_vector(0x0C, pc::code_address(handler, name));
    pc::outb(kPicMask, kMaskWithIrq4Open);
  }
  void raise_irq4() { m.pic().set_input(kLine, kSource, true); }

  pc::Machine m;
};

TEST_F(MachineTest, AnInterruptRaisedAtStepKIsTakenBeforeTheKthAccess) {
  for (const std::uint64_t k : {1u, 2u, 7u, 20u}) {
    // Being the newest machine alive, this one is current in place of the fixture's m, and the
    // shared value, the DOS calls and the port accesses act on it until the end of the loop body.
    pc::Machine machine;
    g_value.poke(0);
    g_irq4.clear();
    dos::set_vector(0x0C, pc::code_address(irq4_handler, "TEST_IRQ4"));
    pc::outb(kPicMask, kMaskWithIrq4Open);
    // Taken after the set-up, because the DOS call and the OUT are foreground steps too. The hook
    // gets absolute step numbers, hence base + k.
    const std::uint64_t base = machine.foreground_steps();
    machine.on_foreground_step([&](std::uint64_t n) {
      if (n == base + k) machine.pic().set_input(kLine, kSource, true);
    });
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < 25; ++i) seen.push_back(g_value.load());
    ASSERT_EQ(g_irq4.size(), 1u) << k;
    EXPECT_EQ(g_irq4[0].foreground_steps, base + k);
    // Load i (from 0) is step base + i + 1. For k = 7, loads 0 to 5 return 0 and load 6, the 7th
    // access, already returns the 1 that the handler stored.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1 >= k ? 1 : 0) << k << " " << i;
  }
}

TEST_F(MachineTest, AHandlerRunsWithTheFlagClearAndTheFlagComesBack) {
  install_irq4(irq4_handler, "TEST_IRQ4");
  raise_irq4();
  // raise_irq4 just drives the controller's input. The handler runs when the foreground makes its
  // next step, which is this load.
  g_value.load();
  ASSERT_EQ(g_irq4.size(), 1u);
  EXPECT_FALSE(g_irq4[0].interrupts_enabled);
  EXPECT_TRUE(g_irq4[0].in_handler);
  EXPECT_TRUE(m.interrupts_enabled());
  EXPECT_FALSE(m.in_interrupt_handler());
  EXPECT_EQ(m.pic().isr(), 0x00);
}

TEST_F(MachineTest, NoInterruptIsTakenWhileTheFlagIsClear) {
  install_irq4(irq4_handler, "TEST_IRQ4");
  m.set_interrupt_flag(false);
  raise_irq4();
  for (int i = 0; i < 10; ++i) g_value.load();
  EXPECT_TRUE(g_irq4.empty());
  m.set_interrupt_flag(true);
  // The request has stayed pending through the ten loads, but setting the flag is no step, so the
  // handler has to wait for the load that follows.
  EXPECT_TRUE(g_irq4.empty()) << "only at a step";
  g_value.load();
  EXPECT_EQ(g_irq4.size(), 1u);
}

TEST_F(MachineTest, HandlersNeverNestAndTheForegroundNeverRunsInsideOne) {
  dos::set_vector(0x1C, pc::code_address(count_down_tick, "COUNT_DOWN_TICK"));
  install_irq4(slow_irq4_handler, "SLOW_IRQ4");
  g_value.poke(100);
  std::uint64_t hooked = 0;
  m.on_foreground_step([&](std::uint64_t) { ++hooked; });
  const std::uint64_t foreground = m.foreground_steps();
  raise_irq4();
  // One load sets off the whole chain: IRQ 4 is taken, its handler spins until the tick rises, and
  // after it returns IRQ 0 is taken as well, whose INT 1Ch brings 100 down to 99.
  g_value.load();
  EXPECT_EQ(m.timer().ticks(), 1u) << "the tick rose while the handler ran";
  EXPECT_EQ(g_user_ticks_inside_irq4, 0);
  EXPECT_EQ(g_value.peek(), 99) << "and was taken after it";
  // IRQ 4 and IRQ 0. The INT 1Ch that the BIOS timer handler issues is a software interrupt and
  // isn't counted.
  EXPECT_EQ(m.interrupts_taken(), 2u);
  EXPECT_EQ(m.foreground_steps() - foreground, 1u);
  EXPECT_EQ(hooked, 1u);
  // The foreground made a single step, so nearly all of these are the handler's loads: steps()
  // counts them and foreground_steps() does not.
  EXPECT_GT(m.steps(), 1000u);
}

TEST_F(MachineTest, TheStepHookSeesForegroundStepsOnly) {
  install_irq4(irq4_handler, "TEST_IRQ4");
  std::vector<std::uint64_t> numbers;
  const std::uint64_t base = m.foreground_steps();
  const std::uint64_t all = m.steps();
  m.on_foreground_step([&](std::uint64_t n) {
    numbers.push_back(n);
    if (n == base + 2) raise_irq4();  // its handler makes two steps: a store and the EOI
  });
  g_value.load();
  pc::inb(0x3FD);
  g_value.store(7);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{base + 1, base + 2, base + 3}));
  EXPECT_EQ(m.foreground_steps(), base + 3);
  // Three foreground steps plus the handler's store and EOI. The hook's numbers run on without a
  // gap because those two don't advance the foreground count.
  EXPECT_EQ(m.steps(), all + 5);
}

// The program runs on the newest machine alive, whatever order machines are destroyed in.
TEST(Machines, TheNewestLiveMachineIsCurrentInAnyOrderOfDestruction) {
  auto first = std::make_unique<pc::Machine>();
  auto second = std::make_unique<pc::Machine>();
  EXPECT_EQ(&pc::Machine::current(), second.get());
  first.reset();  // out of order
  EXPECT_EQ(&pc::Machine::current(), second.get());
  auto third = std::make_unique<pc::Machine>();
  EXPECT_EQ(&pc::Machine::current(), third.get());
  // Destroying the newest hands the role to the next newest that is still alive; first, gone
  // earlier, must not come back as a stale pointer.
  third.reset();
  EXPECT_EQ(&pc::Machine::current(), second.get());
  second.reset();
  EXPECT_FALSE(pc::Machine::exists());
  EXPECT_THROW(pc::Machine::current(), pc::CpuFault);
}

TEST_F(MachineTest, TheVectorTableStartsAsTheBiosLeavesIt) {
  // IRQ 0 to 7 sit at vectors 08h to 0Fh. The timer has a handler of its own, the other seven
  // share the default, and INT 1Ch points at a bare IRET so that a tick is harmless before a
  // program hooks it.
  EXPECT_EQ(m.vector(0x08), pc::kBiosTimerHandler);
  for (std::uint8_t v = 0x09; v <= 0x0F; ++v) EXPECT_EQ(m.vector(v), pc::kBiosHardwareDefault) << int{v};
  EXPECT_EQ(m.vector(0x1C), pc::kBiosIret);
  for (const std::uint8_t v : {0x00, 0x07, 0x10, 0x1B, 0x1D, 0x21, 0xFF})
    EXPECT_TRUE(m.vector(v).is_null()) << v;
  EXPECT_EQ(pc::routine_name(pc::kBiosTimerHandler), "BIOS_TIMER");
  EXPECT_EQ(pc::routine_name(pc::kBiosIret), "BIOS_IRET");
  EXPECT_EQ(pc::format_far(pc::kBiosHardwareDefault), "F000:FF23");
}

TEST_F(MachineTest, DosGetsAndSetsVectorsInOneStepEach) {
  const pc::FarPtr handler = pc::code_address(irq4_handler, "TEST_IRQ4");
  const std::uint64_t steps = m.steps();
  EXPECT_EQ(dos::get_vector(0x0C), pc::kBiosHardwareDefault);
  dos::set_vector(0x0C, handler);
  EXPECT_EQ(dos::get_vector(0x0C), handler);
  EXPECT_EQ(m.vector(0x0C), handler);
  // Get, set and get make the three steps. Machine::vector looks into the table without making
  // one, so the check in between costs nothing.
  EXPECT_EQ(m.steps(), steps + 3);
  dos::set_vector(0x0C, pc::kBiosHardwareDefault);
  EXPECT_EQ(m.vector(0x0C), pc::kBiosHardwareDefault);
}

TEST_F(MachineTest, ProgramRoutinesKeepOneAddressEach) {
  const pc::FarPtr a = pc::code_address(irq4_handler, "TEST_IRQ4");
  const pc::FarPtr b = pc::code_address(count_down_tick, "COUNT_DOWN_TICK");
  // Asking again must give the same address, since the tests compare vectors with a freshly
  // requested code_address to see who is installed.
  EXPECT_EQ(pc::code_address(irq4_handler, "TEST_IRQ4"), a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.segment, pc::kProgramCodeSegment);
  EXPECT_FALSE(a.is_null());
  EXPECT_EQ(pc::routine_at(a), &irq4_handler);
  EXPECT_EQ(pc::routine_name(b), "COUNT_DOWN_TICK");
  // FarPtr takes the offset first: {0x5678, 0x1234} is the address 1234:5678. No routine is
  // registered there, and the lookup answers with null instead of a fault.
  EXPECT_EQ(pc::routine_at({0x5678, 0x1234}), nullptr);
}

TEST_F(MachineTest, TheBiosDefaultHandlerEndsAStrayInterrupt) {
  pc::outb(kPicMask, kMaskWithIrq4Open);
  raise_irq4();
  // Vector 0Ch still holds the BIOS default, so the in-service bit reads 0 afterwards because that
  // handler sent the EOI. The input is never lowered here, and one interrupt is still all that
  // this load takes.
  g_value.load();
  EXPECT_EQ(m.interrupts_taken(), 1u);
  EXPECT_EQ(m.pic().isr(), 0x00);
}

TEST_F(MachineTest, CallingAnAddressWithoutCodeIsACpuFaultNamingIt) {
  // The null address, an arbitrary one, and F000:FEA6, one byte past the entry of BIOS_TIMER at
  // F000:FEA5: being next to a known routine does not make an address callable.
  const struct {
    pc::FarPtr target;
    const char* shown;
  } cases[] = {
      {{0x0000, 0x0000}, "0000:0000"}, {{0x5678, 0x1234}, "1234:5678"}, {{0xFEA6, 0xF000}, "F000:FEA6"}};
  for (const auto& c : cases) {
    try {
      pc::call_interrupt_handler(c.target);
      ADD_FAILURE() << c.shown << " was called";
    } catch (const pc::CpuFault& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.shown));
    }
    // The fault must leave the flag and the in-handler state as they were before the call; the
    // same machine goes on to the next case.
    EXPECT_TRUE(m.interrupts_enabled());
    EXPECT_FALSE(m.in_interrupt_handler());
  }
}

TEST_F(MachineTest, AnInterruptThroughAnEmptyVectorIsACpuFault) {
  // Storing an address without code is accepted. The fault comes at the step that takes the
  // interrupt, which is why the try block holds just the load.
  dos::set_vector(0x0C, {0x5678, 0x1234});
  pc::outb(kPicMask, kMaskWithIrq4Open);
  raise_irq4();
  try {
    g_value.load();
    ADD_FAILURE() << "the interrupt went nowhere quietly";
  } catch (const pc::CpuFault& e) {
    EXPECT_THAT(e.what(), HasSubstr("1234:5678"));
  }
}

TEST_F(MachineTest, ATickThroughANullInterrupt1ChIsACpuFault) {
  dos::set_vector(0x1C, {});
  try {
    // The tick itself goes through the intact vector 08h; it is the BIOS handler's INT 1Ch that
    // finds 0000:0000.
    m.run_ticks(1);
    ADD_FAILURE() << "INT 1Ch went nowhere quietly";
  } catch (const pc::CpuFault& e) {
    EXPECT_THAT(e.what(), HasSubstr("0000:0000"));
  }
}

class GivingUp : public MachineTest {
 protected:
  GivingUp() : MachineTest({.give_up_at = 5 * pc::kTickPeriod}) {}
};

TEST_F(GivingUp, AHangBecomesACpuFault) {
  // No handler is hooked to change the value, so this loop can end by the fault alone. Five ticks
  // at some 55,000 steps each would be 275,000 steps; warping from event to event keeps it under
  // 1,000.
  EXPECT_THROW(for (;;) g_value.load(), pc::CpuFault);
  EXPECT_GT(m.now(), 5 * pc::kTickPeriod);
  EXPECT_LT(m.steps(), 1000u) << "the spin was warped";
}

TEST_F(GivingUp, IdlingPastTheLimitIsACpuFaultToo) {
  // Four and a half periods lie short of the limit of five, so this line must pass quietly and the
  // fault has to come from run_ticks.
  m.run_until(4 * pc::kTickPeriod + pc::kTickPeriod / 2);
  EXPECT_THROW(m.run_ticks(1), pc::CpuFault);
  EXPECT_GT(m.now(), 5 * pc::kTickPeriod);
}

// The timer's first tick comes half a tick before the clock's end, and the idle machine warps to
// it; whatever would take time past the end stops there instead, the tick before it taken.
TEST(EndOfTime, NothingMovesTheClockPastItsEnd) {
  const struct {
    const char* name;
    void (*run)(pc::Machine&);
  } cases[] = {
      {"idling past the end", [](pc::Machine& m) { m.run_until(pc::kEndOfTime + 1); }},
      {"idling to the end, then a step",
       [](pc::Machine& m) {
         // The end itself can still be reached: run_until stops exactly on it without a fault, and
         // it is the store's step time that no longer fits.
         m.run_until(pc::kEndOfTime);
         EXPECT_EQ(m.now(), pc::kEndOfTime);
         g_value.store(1);
       }},
      {"the tick after the end", [](pc::Machine& m) { m.run_ticks(2); }},
      {"more ticks than a count of machine time holds", [](pc::Machine& m) { m.run_ticks(UINT64_MAX); }},
      {"a spin warped to the next event",
       [](pc::Machine&) {
         for (;;) g_value.load();
       }},
  };
  // The count of UINT64_MAX ticks is there because multiplying it by the tick period would wrap to
  // some small time; it has to end in the same fault as the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second tick would be due half a period after the end, so run_ticks(2) gets its first
    // tick and can't get the other. That is also why the BIOS count is 1 in all the cases.
    pc::Machine m({.first_tick = pc::kEndOfTime - pc::kTickPeriod / 2});
    try {
      c.run(m);
      ADD_FAILURE() << "the run went on";
    } catch (const pc::CpuFault& e) {
      EXPECT_STREQ(e.what(),
                   "the machine's clock has come to its end, after 4.2 years of machine time: the run "
                   "cannot go on");
    }
    EXPECT_LE(m.now(), pc::kEndOfTime);
    EXPECT_GT(m.now(), pc::kEndOfTime - pc::kTickPeriod / 2);
    EXPECT_EQ(m.bios_tick_count(), 1u);
  }
}

TEST_F(MachineTest, ASpinOnAnUnchangedValueJumpsToTheNextEvent) {
  dos::set_vector(0x1C, pc::code_address(count_down_tick, "COUNT_DOWN_TICK"));
  // The largest value the 16-bit counter holds. At about 55 ms a tick it takes roughly an hour of
  // machine time to reach 0.
  g_value.store(65'535);
  const std::uint64_t steps = m.steps();
  while (g_value.load() != 0) {
  }
  EXPECT_EQ(m.bios_tick_count(), 65'535u);
  EXPECT_GE(m.now(), 65'535 * pc::kTickPeriod);
  // The loop must notice the last tick promptly: a warp that overshot to the following event would
  // end a whole period late.
  EXPECT_LT(m.now(), 65'535 * pc::kTickPeriod + pc::kTickPeriod / 2);
  // The bound allows about 4.2 million steps, where stepping through the hour would take some 3.6
  // billion.
  EXPECT_LT(m.steps() - steps, 65'535u * 64) << "a wait of an hour costs a few steps a tick, not 55,000";
}

TEST_F(MachineTest, StepsThatChangeSomethingAreNeverWarped) {
  const struct {
    const char* what;
    void (*step)();
  } cases[] = {
      {"store", [] { g_value.store(1); }},
      {"OUT", [] { pc::outb(0x3FF, 0x55); }},
      {"DOS get vector", [] { dos::get_vector(0x0C); }},
      {"DOS set vector", [] { dos::set_vector(0x0C, pc::kBiosHardwareDefault); }},
  };
  for (const auto& c : cases) {
    const pc::Time start = m.now();
    // The same step is repeated with the same value, and time still moves by exactly one kStepTime
    // for each. Repetition alone does not make a spin.
    for (int i = 0; i < 100; ++i) c.step();
    EXPECT_EQ(m.now(), start + 100 * pc::kStepTime) << c.what;
  }
  const pc::Time start = m.now();
  for (int i = 0; i < 100; ++i) g_value.load();
  EXPECT_GT(m.now(), start + 100 * pc::kStepTime) << "loads alone are a spin";
}

TEST_F(MachineTest, EventsAtTheSameTimeRunInTheOrderTheyWereScheduled) {
  std::vector<int> order;
  const pc::Time at = m.now() + 10 * pc::kStepTime;
  // i is captured by value, so each event reports its own number. The event for one unit earlier
  // is scheduled last and still runs first, as time goes before scheduling order.
  for (int i = 0; i < 5; ++i) m.schedule(at, [&order, i](pc::Time) { order.push_back(i); });
  m.schedule(at - 1, [&order](pc::Time) { order.push_back(-1); });
  // Events due exactly at the target time are included; otherwise the list would hold just the -1.
  m.run_until(at);
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
}

// Without idle warp: time moves one step at a time, however long the wait.
class SteppingClock : public pc::Clock {
 public:
  pc::Time after_step(pc::Time now) override { return now + pc::kStepTime; }
  // The second argument is ignored, so a spin is charged the same single step as any other access.
  // That makes this clock the yardstick for the warped run.
  pc::Time idle(pc::Time now, pc::Time) override { return now + pc::kStepTime; }
};

// Holds changes of value, not polls: a warped run polls far less often, so the raw sequences would
// differ in length. The BIOS tick beside each value is a time coarse enough to be equal in both
// runs.
struct Observed {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> line_status;  // value, BIOS ticks so far
  std::vector<std::pair<std::uint16_t, std::uint32_t>> counter;
  std::string received;
  pc::Time end;
  std::uint64_t steps;
};

// Sends a byte and waits for the transmitter to empty, waits for the peer's answer, then waits
// for three ticks to count the shared value down: each value that the program sees is noted.
Observed run_waits(bool warp) {
  // Declared before the machine, which is given its address, so that the peer is destroyed after
  // it.
  pc::ScriptedPeer peer;
  pc::Machine m;
  if (!warp) m.set_clock(std::make_unique<SteppingClock>());
  m.com(1).attach(&peer);
  g_value.poke(0);
  dos::set_vector(0x1C, pc::code_address(count_down_tick, "COUNT_DOWN_TICK"));
  // Bit 7 of the line control register switches the next two ports to the divisor. 12 gives 115200
  // / 12 = 9600 bit/s, and 0x03 then closes the latch and sets 8 data bits, no parity, 1 stop bit.
  pc::outb(0x3FB, 0x80);
  pc::outb(0x3F8, 12);
  pc::outb(0x3F9, 0);
  pc::outb(0x3FB, 0x03);
  Observed seen;
  pc::outb(0x3F8, 'A');
  // One character takes about 1 ms at 9600 bit/s, so after 30 ms the transmitter has long been
  // empty and its states are seen before the answer arrives. 30 ms is also still inside tick 0.
  peer.send_at(m.now() + 30 * pc::kMillisecond, "Z");
  // -1 equals no byte, so the first status read is noted whatever it is.
  for (int last = -1;;) {
    const std::uint8_t lsr = pc::inb(0x3FD);
    if (lsr != last) seen.line_status.emplace_back(lsr, m.bios_tick_count());
    if ((lsr & 0x01) != 0) break;
    last = lsr;
  }
  seen.received.push_back(static_cast<char>(pc::inb(0x3F8)));
  g_value.store(3);
  // 0xFFFF differs from the 3 just stored, so the starting value is noted too. The final 0 is
  // recorded before the loop condition ends the wait.
  for (std::uint16_t last = 0xFFFF; last != 0;) {
    const std::uint16_t v = g_value.load();
    if (v != last) seen.counter.emplace_back(v, m.bios_tick_count());
    last = v;
  }
  seen.received += peer.received_bytes();
  seen.end = m.now();
  seen.steps = m.steps();
  return seen;
}

TEST(IdleWarp, DoesNotChangeWhatTheProgramSees) {
  const Observed warped = run_waits(true);
  const Observed stepped = run_waits(false);
  using LineStatus = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  // 00 is both transmit registers full, 20 the holding register empty once 'A' has moved to the
  // shift register, 60 both empty, and 61 adds the received byte.
  EXPECT_EQ(warped.line_status, (LineStatus{{0x00, 0}, {0x20, 0}, {0x60, 0}, {0x61, 0}}));
  using Counter = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  EXPECT_EQ(warped.counter, (Counter{{3, 0}, {2, 1}, {1, 2}, {0, 3}}));
  // The program's received 'Z' is put in first and the peer's 'A' is appended after the waits.
  EXPECT_EQ(warped.received, "ZA");
  EXPECT_EQ(stepped.line_status, warped.line_status);
  EXPECT_EQ(stepped.counter, warped.counter);
  EXPECT_EQ(stepped.received, warped.received);
  EXPECT_GE(stepped.end, warped.end);
  // The two runs may differ by a step or so at the end of a wait, where the stepped loop meets an
  // event between two polls, but the difference must not grow with the length of the waits.
  EXPECT_LT(stepped.end - warped.end, 3 * pc::kStepTime);
  EXPECT_LT(warped.steps * 100, stepped.steps);
}

// A small exchange on COM1 with a receive handler, some ticks and bytes both ways.
pc::Shared<std::uint8_t> g_last_received;

void receive_handler() {
  // Unlike irq4_handler this one lowers no input itself: reading the receive buffer is what makes
  // the UART drop its request.
  g_last_received.store(pc::inb(0x3F8));
  pc::outb(kPicCommand, kEoi);
}

std::uint64_t exchange_hash(std::string_view from_peer, pc::Time peer_delay, bool keep) {
  pc::ScriptedPeer peer;
  pc::Machine m;
  m.trace().keep(keep);
  m.com(1).attach(&peer);
  pc::outb(0x3FB, 0x80);
  pc::outb(0x3F8, 12);
  pc::outb(0x3F9, 0);
  pc::outb(0x3FB, 0x03);
  pc::outb(0x3F9, 0x01);
  // OUT2, bit 3 of the modem control register, connects the UART's interrupt to the controller on
  // a PC. Without it the received bytes would raise nothing, although 0x01 has just enabled them.
  pc::outb(0x3FC, 0x08);
  dos::set_vector(0x0C, pc::code_address(receive_handler, "RECEIVE_HANDLER"));
  pc::outb(kPicMask, kMaskWithIrq4Open);
  // The delay counts from the end of the set-up, so even one unit shifts the arrivals against the
  // program's own steps, which the hash has to show.
  peer.send_at(m.now() + peer_delay, from_peer);
  for (const char c : std::string_view("OK")) {
    // Bit 5 says that the holding register is empty; writing earlier would overwrite a character
    // not yet sent.
    while ((pc::inb(0x3FD) & 0x20) == 0) {
    }
    pc::outb(0x3F8, static_cast<std::uint8_t>(c));
  }
  m.run_ticks(3);
  return m.trace().hash();
}

TEST(TraceHash, TheSameScenarioGivesTheSameHashAndAnotherADifferentOne) {
  const std::uint64_t first = exchange_hash("hello", 0, false);
  EXPECT_EQ(exchange_hash("hello", 0, false), first);
  EXPECT_EQ(exchange_hash("hello", 0, true), first) << "keeping the records does not change the hash";
  EXPECT_NE(exchange_hash("hellp", 0, false), first);
  EXPECT_NE(exchange_hash("hello", 1, false), first) << "one unit of time later";
  EXPECT_NE(exchange_hash("hell", 0, false), first);
}

TEST_F(MachineTest, UndecodedPortsReadFFAndIgnoreWrites) {
  // Several of these border on the COM ports' blocks of eight: 02F7 and 03F7 lie just below COM2
  // and COM1, 02F0 and 03F0 just past COM4 and COM3. A decoder that is off by one would answer
  // there.
  const std::uint16_t ports[] = {0x0000, 0x0022, 0x0040, 0x0043, 0x0060, 0x00A0, 0x00A1, 0x0278,
                                 0x02E7, 0x02F0, 0x02F7, 0x0378, 0x03E7, 0x03F0, 0x03F7};
  for (const std::uint16_t port : ports) {
    EXPECT_EQ(pc::inb(port), 0xFF) << port;
    pc::outb(port, 0x00);
    EXPECT_EQ(pc::inb(port), 0xFF) << port;
  }
  // The stray zeros must not have reached a real register; a 0 written to the mask, for instance,
  // would have replaced the 0xB8.
  EXPECT_EQ(m.pic().imr(), 0xB8);
  EXPECT_EQ(m.pic().isr(), 0x00);
  for (int com = 1; com <= 4; ++com) {
    EXPECT_EQ(m.com(com).settings(), (pc::LineSettings{0, 0})) << com;
    EXPECT_EQ(m.com(com).modem_control(), 0) << com;
    EXPECT_EQ(m.com(com).line_status(), 0x60) << com;
  }
}

TEST_F(MachineTest, TheComPortsAndThePicAreDecodedAtTheirPcAddresses) {
  // The scratch registers at base + 7 of COM1 to COM4. They hold what is written without any
  // effect on the line, which makes them a plain test of decoding.
  const std::uint16_t scratch[] = {0x3FF, 0x2FF, 0x3EF, 0x2EF};
  for (const std::uint16_t port : scratch) {
    pc::outb(port, static_cast<std::uint8_t>(port & 0xFF));
    EXPECT_EQ(pc::inb(port), port & 0xFF) << port;
  }
  pc::outb(0x2FB, 0x03);
  EXPECT_EQ(m.com(2).settings().line_control, 0x03);
  pc::outb(0x21, 0xA0);
  EXPECT_EQ(pc::inb(0x21), 0xA0);
}

TEST_F(MachineTest, TraceRecordsReadAsDocumented) {
  const pc::Time t = 2 * pc::kClockHz + 3 * (pc::kClockHz / 8);  // 2.375 s
  using K = pc::TraceKind;
  // The repeat count is printed only above 1, and a routine's name only if the address has one, as
  // 2000:0010 shows. The line-out time is eleven bit times at 9600 bit/s: 11 / 9600 s =
  // 0.001145833 s.
  const struct {
    pc::TraceRecord record;
    const char* text;
  } cases[] = {
      {{t, K::port_out, 0x3FB, 0x80, {}, 1}, "2.375000000 out 03FB 80"},
      {{t, K::port_in, 0x3FD, 0x60, {}, 17}, "2.375000000 in  03FD 60 x17"},
      {{0, K::get_vector, 0x0C, 0, pc::kBiosHardwareDefault, 1},
       "0.000000000 getvec 0C F000:FF23 BIOS_HW_DEFAULT"},
      {{t, K::set_vector, 0x1C, 0, {}, 1}, "2.375000000 setvec 1C 0000:0000"},
      {{t, K::set_vector, 0x0C, 0, {0x0010, 0x2000}, 1}, "2.375000000 setvec 0C 2000:0010"},
      // Rounded to the nearest nanosecond: one unit short of a second carries into the seconds,
      // and a 1 µs step (68,727 units) reads as 0.000001000.
      {{pc::kClockHz - 1, K::hardware_interrupt, 0, 0x08, pc::kBiosTimerHandler, 1},
       "1.000000000 irq 0 int 08 F000:FEA5 BIOS_TIMER"},
      {{pc::kStepTime, K::port_in, 0x3FD, 0x60, {}, 1}, "0.000001000 in  03FD 60"},
      {{t, K::software_interrupt, 0x1C, 0, pc::kBiosIret, 1}, "2.375000000 int 1C F000:FF53 BIOS_IRET"},
      {{t, K::far_call, 0, 0, pc::kBiosIret, 1}, "2.375000000 call F000:FF53 BIOS_IRET"},
      {{12 * 11 * pc::kBaudClock, K::line_out, 1, 0x41, {}, 1}, "0.001145833 line-out COM1 41"},
      {{t, K::line_in, 2, 0x0D, {}, 1}, "2.375000000 line-in COM2 0D"},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::format_record(c.record), c.text);
}

TEST_F(MachineTest, TheTraceFoldsLikeRecordsInARow) {
  m.trace().keep(true);
  pc::outb(0x3FB, 0x80);
  // An access is recorded at the time after its step has been charged, one kStepTime after the
  // present.
  const pc::Time first_read = m.now() + pc::kStepTime;
  for (int i = 0; i < 3; ++i) pc::inb(0x3FD);
  // Another port ends the run of like records, so this read gets one of its own instead of raising
  // the count to 4.
  pc::inb(0x3FB);
  dos::set_vector(0x0C, pc::code_address(irq4_handler, "TEST_IRQ4"));
  const std::vector<pc::TraceRecord>& r = m.trace().records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].repeat, 3u);
  EXPECT_EQ(r[1].at, first_read) << "a folded record keeps the time of its first";
  std::vector<std::string> lines;
  const std::string text = m.trace().text();
  // A line is collected only when its newline is found, so a count of four also shows that the
  // last record's line is terminated.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_THAT(lines[0], EndsWith(" out 03FB 80"));
  EXPECT_THAT(lines[1], EndsWith(" in  03FD 60 x3"));
  EXPECT_THAT(lines[2], EndsWith(" in  03FB 80"));
  EXPECT_THAT(lines[3], EndsWith(" setvec 0C " + pc::format_far(m.vector(0x0C)) + " TEST_IRQ4"));
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(lines[i], pc::format_record(r[i]));
}

}  // namespace
