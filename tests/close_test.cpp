// RS_DONE: the UART's interrupts off, the IRQ's vector and the timer-tick vector given back;
// everything else, the received bytes, the flow control and the time-out, carries over.
#include <cstdint>
#include <string>
#include <vector>

#include "support/link_fixture.h"

namespace {

using test::L;
using test::N;
using test::NIL;
using test::S;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;

// Only its address matters, as a value in vector 1Ch that closing writes over.
void another_programs_tick() {}

// One trace record. For a port write, a is the port and b the value; for a vector change, a is the
// vector number, b is 0 and target is the handler put there.
struct Expected {
  pc::TraceKind kind;
  std::uint16_t a;
  std::uint16_t b;
  pc::FarPtr target;
};

class Close : public test::LinkTest {
 protected:
  void set_timeout(int ticks) { ASSERT_EQ(call("TIMEOUT", {N(ticks)}), NIL); }
  std::uint64_t ticks() { return machine().timer().ticks(); }

  // Calls RS_DONE and checks that it did exactly `expected` on the bus and in the vector table.
  void close_and_expect(std::vector<rt::Item> parameters, const std::vector<Expected>& expected) {
    machine().trace().keep(true);
    machine().trace().clear();
    EXPECT_EQ(call("RS_DONE", std::move(parameters)), NIL);
    const auto& records = machine().trace().records();
    // A different count stops the check here, before the loop can index past the shorter list.
    ASSERT_EQ(records.size(), expected.size()) << machine().trace().text();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(pc::format_record(records[i]));
      EXPECT_EQ(records[i].kind, expected[i].kind);
      EXPECT_EQ(records[i].a, expected[i].a);
      EXPECT_EQ(records[i].b, expected[i].b);
      EXPECT_EQ(records[i].target, expected[i].target);
      EXPECT_EQ(records[i].repeat, 1u);
    }
    machine().trace().keep(false);
  }

  // The three steps of close_link in their order, giving back the handlers that the opening found.
  // COM1 on IRQ 4 gives 3F8h + 1 = 3F9h and vector 08h + 4 = 0Ch.
  static std::vector<Expected> closing(std::uint16_t interrupt_enable, std::uint8_t irq_vector) {
    return {{pc::TraceKind::port_out, interrupt_enable, 0x00, {}},
            {pc::TraceKind::set_vector, irq_vector, 0, pc::kBiosHardwareDefault},
            {pc::TraceKind::set_vector, 0x1C, 0, pc::kBiosIret}};
  }
};

TEST_F(Close, Port1Irq4GivesBothVectorsBackAndLeavesLineSettingsAndMaskWhateverIsPassed) {
  // RS_DONE reads no parameter, so even 2 and 3, which RS_INIT would take as COM2 on IRQ 3, still
  // close COM1.
  const std::vector<std::vector<rt::Item>> parameter_lists = {{}, {N(2), N(3)}, {S("x")}, {NIL, L(true)}};
  for (const auto& parameters : parameter_lists) {
    SCOPED_TRACE(testing::Message() << parameters.size() << " parameters");
    open(1, 4);
    ASSERT_EQ(pc::routine_name(machine().vector(0x0C)), "RS_RX_ISR");
    ASSERT_EQ(pc::routine_name(machine().vector(0x1C)), "RS_TICK_ISR");
    close_and_expect(parameters, closing(0x3F9, 0x0C));
    EXPECT_EQ(com1().interrupt_enable(), 0x00);
    EXPECT_EQ(machine().vector(0x0C), pc::kBiosHardwareDefault);
    EXPECT_EQ(machine().vector(0x1C), pc::kBiosIret);
    // Mask bit 4 stays clear: closing silences the UART, not the controller's line.
    EXPECT_EQ(machine().pic().imr() & 0x10, 0);
    EXPECT_EQ(com1().settings(), (pc::LineSettings{12, 0x03}));
    EXPECT_EQ(com1().modem_control(), 0x08);
    EXPECT_EQ(link().port_base, 0x3F8);
    EXPECT_EQ(link().irq_number, 4);
  }
}

TEST_F(Close, ASecondCloseChangesNothing) {
  open(1, 4);
  close_and_expect({}, closing(0x3F9, 0x0C));
  const std::uint8_t mask = machine().pic().imr();
  // link_open is false by now, so the trace must stay empty.
  close_and_expect({}, {});
  EXPECT_EQ(com1().interrupt_enable(), 0x00);
  EXPECT_EQ(machine().vector(0x0C), pc::kBiosHardwareDefault);
  EXPECT_EQ(machine().vector(0x1C), pc::kBiosIret);
  EXPECT_EQ(machine().pic().imr(), mask);
}

TEST_F(Close, TwoPortsOneAfterTheOther) {
  open(1, 4);
  close_and_expect({}, closing(0x3F9, 0x0C));
  open(2, 3);
  close_and_expect({}, closing(0x2F9, 0x0B));
  EXPECT_EQ(machine().pic().imr() & 0x18, 0);
  EXPECT_EQ(com1().interrupt_enable(), 0x00);
  EXPECT_EQ(com1().modem_control(), 0x08);
  EXPECT_EQ(machine().com(2).interrupt_enable(), 0x00);
  for (const std::uint8_t v : {0x0B, 0x0C}) EXPECT_EQ(machine().vector(v), pc::kBiosHardwareDefault);
  EXPECT_EQ(machine().vector(0x1C), pc::kBiosIret);
}

// Received bytes, an XOFF in force and the time-out outlive a closing and the next opening, and
// while closed nothing new comes in and nothing counts down.
TEST_F(Close, UnreadBytesSurviveAndNothingComesInWhileClosed) {
  open();
  peer.send("12345");
  // Five 10-bit characters take about 5.2 ms at 9600 bit/s, well within one tick of about 55 ms.
  machine().run_ticks(1);
  ASSERT_EQ(call("RS_SEND", {S("")}), L(true));  // the counter reloaded to 18
  ASSERT_EQ(call("RS_DONE"), NIL);
  const std::uint16_t counter = link().timeout_counter.peek();
  EXPECT_EQ(counter, 18);
  // The UART's received-data interrupt is off, so RS_RX_ISR does not run: the digits miss the ring
  // and the XOFF leaves send_permitted at 1.
  peer.send("67\x13");
  const std::uint64_t bios_ticks = machine().bios_tick_count();
  machine().run_ticks(3);
  EXPECT_EQ(machine().bios_tick_count() - bios_ticks, 3u);  // ticks go on, past the link
  EXPECT_EQ(link().timeout_counter.peek(), counter);
  EXPECT_EQ(link().send_permitted.peek(), 1);
  EXPECT_EQ(call("RS_COUNT"), N(5));
  open();
  EXPECT_EQ(call("RS_COUNT"), N(5));
  for (const char expected : std::string("12345")) EXPECT_EQ(call("RS_POLL"), N(expected));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

TEST_F(Close, XoffInForceSurvives) {
  open();
  com1().land(kXoff);
  machine().run_ticks(1);
  ASSERT_EQ(call("RS_DONE"), NIL);
  open();
  EXPECT_EQ(link().send_permitted.peek(), 0);
  set_timeout(2);
  // Gives the NUL that RS_INIT sends time to reach the peer, so that clear_received removes it and
  // the last check sees only what RS_SEND sent.
  machine().run_ticks(1);
  peer.clear_received();
  // RS_PUTBYTE waits for XON until the 2 ticks run out and returns without writing, so A does not
  // go out later either.
  EXPECT_EQ(call("RS_SEND", {S("A")}), L(false));
  com1().land(kXon);
  EXPECT_EQ(call("RS_SEND", {S("B")}), L(true));
  machine().run_ticks(1);
  EXPECT_EQ(peer.received_bytes(), "B");
}

TEST_F(Close, TimeoutSurvives) {
  open();
  // 36 differs from the initial 18, so a closing or opening that reset the time-out would show in
  // the measured wait.
  set_timeout(36);
  ASSERT_EQ(call("RS_DONE"), NIL);
  open();
  const std::uint64_t before = ticks();
  EXPECT_EQ(call("RS_RECV"), N(-1));
  EXPECT_EQ(ticks() - before, 36u);
}

TEST_F(Close, ATickVectorSetByAnotherProgramIsOverwritten) {
  open();
  machine().set_vector(0x1C, pc::code_address(another_programs_tick, "ANOTHER_TICK"));
  // close_link writes the saved handler back without reading what 1Ch holds now.
  close_and_expect({}, closing(0x3F9, 0x0C));
  EXPECT_EQ(machine().vector(0x1C), pc::kBiosIret);
}

TEST_F(Close, BeforeAnyOpeningNothingIsTouched) {
  const pc::FarPtr timer = machine().vector(0x08), irq4 = machine().vector(0x0C),
                   tick = machine().vector(0x1C);
  // The saved vectors still hold their defaults here, so writing them back would replace working
  // BIOS handlers; the ticks run below show that the timer still gets through.
  close_and_expect({}, {});
  EXPECT_EQ(machine().vector(0x08), timer);
  EXPECT_EQ(machine().vector(0x0C), irq4);
  EXPECT_EQ(machine().vector(0x1C), tick);
  const std::uint32_t bios_ticks = machine().bios_tick_count();
  machine().run_ticks(2);
  EXPECT_EQ(machine().bios_tick_count() - bios_ticks, 2u);
}

// An IRQ number of 8 or more hooks the vector of its low three bits; closing gives back that
// vector and leaves the one of IRQ + 8 alone.
TEST_F(Close, Irq12GivesBackTheVectorItHooked) {
  // 14h is 08h + 12, the vector without the three-bit mask; 12 & 7 = 4 leads to 0Ch instead.
  const pc::FarPtr vector14 = machine().vector(0x14);
  open(1, 12);
  ASSERT_EQ(pc::routine_name(machine().vector(0x0C)), "RS_RX_ISR");
  EXPECT_EQ(machine().pic().imr() & 0x10, 0);
  close_and_expect({}, closing(0x3F9, 0x0C));
  EXPECT_EQ(machine().vector(0x0C), pc::kBiosHardwareDefault);
  EXPECT_EQ(machine().vector(0x14), vector14);
  EXPECT_EQ(link().irq_number, 12);
}

}  // namespace
