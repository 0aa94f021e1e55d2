// Opening the link: the UART's programming, the two vectors and the mask, the discarding read and
// the one NUL, as the machine's trace of port accesses and DOS calls shows them; reopening; and
// RS_INIT outside the caller's limits (a bad port number, a link already open).
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/io.h"
#include "platform/trace.h"
#include "seriallink/hardware.h"
#include "support/link_fixture.h"

namespace {

using test::L;
using test::N;
using test::NIL;
using test::S;

// The handlers that sit in the vectors before the link is opened.
int g_old_irq3_calls = 0, g_old_irq4_calls = 0, g_old_tick_calls = 0;
void old_irq3_handler() {
  ++g_old_irq3_calls;
  pc::outb(0x20, 0x20);
}
void old_irq4_handler() {
  ++g_old_irq4_calls;
  pc::outb(0x20, 0x20);
}
void old_tick_handler() { ++g_old_tick_calls; }

pc::FarPtr old_irq3() { return pc::code_address(old_irq3_handler, "OLD_IRQ3"); }
pc::FarPtr old_irq4() { return pc::code_address(old_irq4_handler, "OLD_IRQ4"); }
pc::FarPtr old_tick() { return pc::code_address(old_tick_handler, "OLD_TICK"); }
pc::FarPtr rx_isr() { return pc::code_address(seriallink::RS_RX_ISR, "RS_RX_ISR"); }
pc::FarPtr tick_isr() { return pc::code_address(seriallink::RS_TICK_ISR, "RS_TICK_ISR"); }

// A trace record as the trace prints it, without its time.
std::string text(const pc::TraceRecord& r) {
  const std::string line = pc::format_record(r);
  return line.substr(line.find(' ') + 1);
}
std::string out(std::uint16_t port, std::uint8_t value) {
  return text({0, pc::TraceKind::port_out, port, value});
}
std::string in(std::uint16_t port, std::uint8_t value) {
  return text({0, pc::TraceKind::port_in, port, value});
}
std::string getvec(std::uint8_t vector, pc::FarPtr handler) {
  return text({0, pc::TraceKind::get_vector, vector, 0, handler});
}
std::string setvec(std::uint8_t vector, pc::FarPtr handler) {
  return text({0, pc::TraceKind::set_vector, vector, 0, handler});
}

// The six writes that program the UART at `base`.
std::vector<std::string> uart_setup(std::uint16_t base) {
  return {out(base + 3, 0x80), out(base + 1, 0x00), out(base + 0, 0x0C),
          out(base + 3, 0x03), out(base + 4, 0x08), out(base + 1, 0x01)};
}

class Open : public test::LinkTest {
 protected:
  void SetUp() override {
    g_old_irq3_calls = g_old_irq4_calls = g_old_tick_calls = 0;
    machine().trace().keep(true);
  }

  // What the machine did during the call, one line per record.
  std::vector<std::string> traced(std::string_view name, std::vector<rt::Item> parameters) {
    machine().trace().clear();
    EXPECT_EQ(call(name, std::move(parameters)), NIL);
    std::vector<std::string> lines;
    for (const pc::TraceRecord& r : machine().trace().take()) lines.push_back(text(r));
    return lines;
  }
  int count() { return static_cast<int>(call("RS_COUNT").as_number()); }
  int lines_with(std::string_view part) {
    const auto& records = machine().trace().records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const pc::TraceRecord& r) {
      return text(r).find(part) != std::string::npos;
    }));
  }
};

struct Port {
  int port, irq;
  std::uint16_t base;
};

class OpenPort : public Open, public testing::WithParamInterface<Port> {};

TEST_P(OpenPort, ProgramsTheUartHooksThenDiscardsAndSendsOneNul) {
  const Port p = GetParam();
  const std::uint8_t vector = static_cast<std::uint8_t>(8 + p.irq);
  const std::uint8_t mask = static_cast<std::uint8_t>(0xB8 & ~(1 << p.irq));

  std::vector<std::string> expected = {in(p.base + 5, 0x60)};  // an idle transmitter holds nothing up
  for (const std::string& line : uart_setup(p.base)) expected.push_back(line);
  for (const std::string& line :
       {getvec(vector, pc::kBiosHardwareDefault), setvec(vector, rx_isr()), getvec(0x1C, pc::kBiosIret),
        setvec(0x1C, tick_isr()), in(0x21, 0xB8), out(0x21, mask), in(p.base, 0x00), out(p.base, 0x00)})
    expected.push_back(line);
  EXPECT_EQ(traced("RS_INIT", {N(p.port), N(p.irq)}), expected);

  EXPECT_EQ(link().port_base, p.base);
  EXPECT_EQ(link().irq_number, p.irq);
  pc::Uart& uart = machine().com(p.port);
  EXPECT_EQ(uart.settings(), (pc::LineSettings{12, 0x03}));
  EXPECT_EQ(uart.modem_control(), 0x08);
  EXPECT_EQ(uart.interrupt_enable(), 0x01);

  machine().run_ticks(1);
  EXPECT_EQ(lines_with("line-out"), 1);
  EXPECT_EQ(lines_with("line-out COM" + std::to_string(p.port) + " 00"), 1);
}

INSTANTIATE_TEST_SUITE_P(Com, OpenPort,
                         testing::Values(Port{1, 4, 0x3F8}, Port{2, 3, 0x2F8}, Port{3, 4, 0x3E8},
                                         Port{4, 3, 0x2E8}));

struct Hook {
  double irq;  // RS_INIT's second parameter
  std::uint8_t irq_number, vector, mask_before, mask_after;
};

class OpenHook : public Open, public testing::WithParamInterface<Hook> {};

// The IRQ's vector and vector 1Ch are each saved, then replaced; the line's mask bit is cleared and
// the other seven written back as read. RS_DONE gives both vectors back and leaves the bit clear.
TEST_P(OpenHook, SavesAndReplacesBothVectorsAndUnmasksTheLine) {
  const Hook h = GetParam();
  machine().pic().write(0x21, h.mask_before);
  machine().set_vector(h.vector, old_irq4());
  machine().set_vector(0x1C, old_tick());

  const std::vector<std::string> lines = traced("RS_INIT", {N(1), N(h.irq)});
  const auto read = std::find(lines.begin(), lines.end(), in(0x21, h.mask_before));
  ASSERT_NE(read, lines.end());
  ASSERT_NE(read + 1, lines.end());
  EXPECT_EQ(read[1], out(0x21, h.mask_after));
  EXPECT_EQ(machine().pic().imr(), h.mask_after);

  EXPECT_EQ(link().irq_number, h.irq_number);
  EXPECT_EQ(link().saved_irq_vector, old_irq4());
  EXPECT_EQ(link().saved_tick_vector, old_tick());
  EXPECT_EQ(dos::get_vector(h.vector), rx_isr());
  EXPECT_EQ(dos::get_vector(0x1C), tick_isr());

  EXPECT_EQ(call("RS_DONE"), NIL);
  EXPECT_EQ(machine().vector(h.vector), old_irq4());
  EXPECT_EQ(machine().vector(0x1C), old_tick());
  EXPECT_EQ(machine().pic().imr(), h.mask_after);
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenHook,
                         testing::Values(Hook{4, 4, 0x0C, 0xB8, 0xA8}, Hook{3, 3, 0x0B, 0xFF, 0xF7},
                                         Hook{7, 7, 0x0F, 0xFF, 0x7F}, Hook{4, 4, 0x0C, 0xA8, 0xA8},
                                         Hook{0x8C, 0x8C, 0x0C, 0xFF, 0xEF},
                                         Hook{0x104, 4, 0x0C, 0xFF, 0xEF}));

// After RS_INIT a byte from the far end takes the PC's path: UART, controller, vector 0Ch, the
// receive handler; and every tick reaches the tick handler and, through it, the previous handler.
TEST_F(Open, BytesAndTicksTakeTheMachinesPath) {
  machine().set_vector(0x1C, old_tick());
  open();
  machine().trace().clear();
  peer.send("PQ");
  machine().run_ticks(5);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(call("RS_POLL"), N('P'));
  EXPECT_EQ(lines_with("irq 4 int 0C " + pc::format_far(rx_isr()) + " RS_RX_ISR"), 2);
  EXPECT_EQ(lines_with("irq 0 int 08"), 5);
  EXPECT_EQ(lines_with("int 1C " + pc::format_far(tick_isr()) + " RS_TICK_ISR"), 5);
  EXPECT_EQ(lines_with("call " + pc::format_far(old_tick()) + " OLD_TICK"), 5);
  EXPECT_EQ(g_old_tick_calls, 5);
}

// The read after hooking drops what the receiver holds; it never puts a byte into the ring. A byte
// that waits in COM1 before RS_INIT reaches the ring only when its request is still latched at the
// controller: with IRQ 4 masked until RS_HOOK opens it, the receive handler takes that request
// before the discarding read, as on a PC. With the line open before, the request went to the old
// handler; with the link on another line, it never comes. Either way the read adds nothing.
TEST_F(Open, DiscardingReadNeverReachesTheRing) {
  struct Case {
    std::uint8_t mask_before;
    int irq;
    int counted;
  };
  const Case cases[] = {{0xB8, 4, 1}, {0xA8, 4, 0}, {0xB8, 3, 0}};
  machine().set_vector(0x0C, old_irq4());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << std::hex << int{c.mask_before} << " IRQ " << c.irq);
    machine().pic().write(0x21, c.mask_before);
    com1().land('w');
    call("RS_INIT", {N(1), N(c.irq)});
    EXPECT_EQ(count(), c.counted);
    EXPECT_EQ(com1().line_status() & 0x01, 0);  // nothing left in the receiver
    while (call("RS_POLL") != N(-1)) {
    }
    call("RS_DONE");
  }
}

TEST_F(Open, TheNulGoesOutWhileXoffHolds) {
  link().send_permitted.poke(0);
  open();
  machine().run_ticks(1);
  EXPECT_EQ(peer.received_bytes(), std::string(1, '\0'));
  EXPECT_EQ(link().send_permitted.peek(), 0);
}

// Closing and opening again programs and hooks everything afresh and keeps the unread bytes, an
// XOFF in force and the time-out.
TEST_F(Open, ReopeningKeepsRingFlowControlAndTimeout) {
  open();
  peer.send("abc\x13");
  machine().run_ticks(1);
  call("TIMEOUT", {N(36)});
  call("RS_DONE");

  std::vector<std::string> expected = {in(0x3FD, 0x60)};
  for (const std::string& line : uart_setup(0x3F8)) expected.push_back(line);
  for (const std::string& line :
       {getvec(0x0C, pc::kBiosHardwareDefault), setvec(0x0C, rx_isr()), getvec(0x1C, pc::kBiosIret),
        setvec(0x1C, tick_isr()), in(0x21, 0xA8), out(0x21, 0xA8), in(0x3F8, 0x13), out(0x3F8, 0x00)})
    expected.push_back(line);
  EXPECT_EQ(traced("RS_INIT", {N(1), N(4)}), expected);

  EXPECT_EQ(count(), 3);
  EXPECT_EQ(link().send_permitted.peek(), 0);
  EXPECT_EQ(call("RS_POLL"), N('a'));
  EXPECT_EQ(call("RS_POLL"), N('b'));
  EXPECT_EQ(call("RS_POLL"), N('c'));
  const std::uint64_t ticks = machine().timer().ticks();
  EXPECT_EQ(call("RS_RECV"), N(-1));
  EXPECT_EQ(machine().timer().ticks() - ticks, 36u);
}

// A port number that names no COM port, or an IRQ on the timer's line (0, 8, or a missing or
// non-numeric IRQ, which reads as 0), opens nothing: no port access, no DOS call, no field
// changed; a link that is open stays open on its port.
TEST_F(Open, BadPortOrTimerLineOpensNothing) {
  const std::vector<std::vector<rt::Item>> bad = {
      {N(0), N(4)}, {N(5), N(4)}, {N(-1), N(4)},  {N(65535), N(4)}, {N(0.9), N(4)},
      {},           {NIL, N(4)},  {S("1"), N(4)}, {L(true), N(4)},  {N(65536), N(3)},
      {N(1)},       {N(1), N(0)}, {N(1), NIL},    {N(1), S("4")},   {N(2), N(8)},
  };
  machine().set_vector(0x0C, old_irq4());
  machine().set_vector(0x1C, old_tick());
  for (const bool opened : {false, true}) {
    if (opened) open();
    const seriallink::LinkState before = link();
    const pc::FarPtr irq_vector = machine().vector(0x0C), tick_vector = machine().vector(0x1C);
    const std::uint8_t mask = machine().pic().imr();
    for (const std::vector<rt::Item>& parameters : bad) {
      testing::Message which;
      which << (opened ? "open," : "closed,");
      for (const rt::Item& p : parameters) which << ' ' << test::describe(p);
      SCOPED_TRACE(which);
      EXPECT_EQ(traced("RS_INIT", parameters), std::vector<std::string>{});
      EXPECT_EQ(link().port_base, before.port_base);
      EXPECT_EQ(link().irq_number, before.irq_number);
      EXPECT_EQ(link().saved_irq_vector, before.saved_irq_vector);
      EXPECT_EQ(link().saved_tick_vector, before.saved_tick_vector);
      EXPECT_EQ(link().link_open, opened);
      EXPECT_EQ(machine().vector(0x0C), irq_vector);
      EXPECT_EQ(machine().vector(0x1C), tick_vector);
      EXPECT_EQ(machine().pic().imr(), mask);
    }
  }
  peer.send("k");  // still open on COM1
  machine().run_ticks(1);
  EXPECT_EQ(call("RS_POLL"), N('k'));
  EXPECT_EQ(g_old_tick_calls, 1);
  call("RS_DONE");
  EXPECT_EQ(machine().vector(0x0C), old_irq4());
  EXPECT_EQ(machine().vector(0x1C), old_tick());
}

// RS_INIT on an open link closes it first, as RS_DONE does, so that the vectors found at the
// first opening are the ones kept; after any run of openings one RS_DONE gives them back, and
// meanwhile every tick is chained once to the handler that was there before the link.
TEST_F(Open, OpeningAnOpenLinkClosesItFirst) {
  const std::vector<std::vector<Port>> runs = {
      {{1, 4, 0x3F8}, {1, 4, 0x3F8}},
      {{1, 4, 0x3F8}, {2, 3, 0x2F8}},
      {{2, 3, 0x2F8}, {1, 4, 0x3F8}},
      {{1, 4, 0x3F8}, {2, 3, 0x2F8}, {1, 4, 0x3F8}, {1, 4, 0x3F8}},
  };
  machine().set_vector(0x0B, old_irq3());
  machine().set_vector(0x0C, old_irq4());
  machine().set_vector(0x1C, old_tick());
  for (const std::vector<Port>& run : runs) {
    SCOPED_TRACE(testing::Message() << "run of " << run.size() << " from COM" << run[0].port);
    call("RS_INIT", {N(run[0].port), N(run[0].irq)});
    for (std::size_t i = 1; i < run.size(); ++i) {
      const Port was = run[i - 1], now = run[i];
      const std::vector<std::string> lines = traced("RS_INIT", {N(now.port), N(now.irq)});
      ASSERT_GE(lines.size(), 4u);
      const pc::FarPtr given_back = was.irq == 3 ? old_irq3() : old_irq4();
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                (std::vector<std::string>{out(was.base + 1, 0x00), setvec(8 + was.irq, given_back),
                                          setvec(0x1C, old_tick())}));
      // Then the new port's transmitter is let finish, the last opening's NUL, say, and only then
      // is its UART programmed.
      const auto programmed = std::find(lines.begin(), lines.end(), out(now.base + 3, 0x80));
      ASSERT_NE(programmed, lines.end());
      const auto last_read = std::find_if(std::make_reverse_iterator(programmed), lines.rend(),
                                          [](const std::string& line) { return line.starts_with("in "); });
      ASSERT_NE(last_read, lines.rend());
      EXPECT_THAT(*last_read, testing::StartsWith(in(now.base + 5, 0x60)));
      if (was.port != now.port) {
        EXPECT_EQ(machine().com(was.port).interrupt_enable(), 0x00);
      }
    }
    ASSERT_EQ(link().saved_tick_vector, old_tick());
    EXPECT_EQ(link().saved_irq_vector, run.back().irq == 3 ? old_irq3() : old_irq4());
    g_old_tick_calls = 0;
    machine().run_ticks(3);
    EXPECT_EQ(g_old_tick_calls, 3);

    call("RS_DONE");
    EXPECT_EQ(machine().vector(0x0B), old_irq3());
    EXPECT_EQ(machine().vector(0x0C), old_irq4());
    EXPECT_EQ(machine().vector(0x1C), old_tick());
  }
}

// A reopening right after a send: its last characters are still in the holding and the shift
// register. The opening lets them go out before it programs the UART and writes its NUL, so the
// line carries the whole frame and then the NUL, whether the link was closed first or not.
TEST_F(Open, AReopeningLetsTheLastSendsCharactersGoOutFirst) {
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "RS_DONE, then RS_INIT" : "RS_INIT on the open link");
    open();
    machine().run_ticks(1);
    peer.clear_received();
    EXPECT_EQ(call("RS_SEND", {S("abc")}), L(true));
    if (closed_first) call("RS_DONE");
    EXPECT_NE(com1().line_status() & 0x40, 0x40);  // still sending
    machine().trace().clear();
    open();
    // Nothing changes the line settings while a character is on the line.
    const auto& records = machine().trace().records();
    const auto setup = std::find_if(records.begin(), records.end(), [](const pc::TraceRecord& r) {
      return r.kind == pc::TraceKind::port_out && r.a == 0x3FB;
    });
    ASSERT_NE(setup, records.end());
    EXPECT_EQ(std::count_if(setup, records.end(),
                            [](const pc::TraceRecord& r) { return r.kind == pc::TraceKind::line_out; }),
              0);
    EXPECT_EQ(text(setup[-1]), in(0x3FD, 0x60));
    machine().run_ticks(1);
    EXPECT_EQ(peer.received_bytes(), std::string("abc\0", 4));
    call("RS_DONE");
  }
}

// A transmitter that never empties does not hold the opening up for longer than the two
// characters it could hold take at 9600 bit/s; the link opens all the same.
TEST_F(Open, AStalledTransmitterHoldsTheOpeningUpTwoCharactersAtMost) {
  com1().set_transmitter_stalled(true);
  const pc::Time before = machine().now();
  open();
  const pc::Time took = machine().now() - before;
  const pc::Time two_characters = 2 * com1().settings().frame_time();
  EXPECT_GE(took, two_characters);
  EXPECT_LE(took, two_characters + 20 * pc::kStepTime);
  EXPECT_EQ(lines_with(in(0x3FD, 0x00) + " x" + std::to_string(seriallink::hw::kMostDrainReads)), 1);
  EXPECT_EQ(machine().vector(0x0C), rx_isr());
  EXPECT_EQ(machine().vector(0x1C), tick_isr());
  EXPECT_EQ(com1().interrupt_enable(), 0x01);
  com1().set_transmitter_stalled(false);
  machine().run_ticks(1);
  EXPECT_EQ(peer.received_bytes(), std::string(1, '\0'));
}

}  // namespace
