// The link's state at program start and the receive interrupt with its ring, on the emulated PC:
// bytes complete in COM1's receiver and reach the handler through IRQ 4 and the vector table.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "support/link_fixture.h"

namespace {

using test::N;

// Checks the link's fields before it is opened, then the receive handler at work. In the Receive
// cases bytes come either through arrive(), which lands one and lets its interrupt run at once, or
// through the peer, which needs machine time to pass. The handler turns XON and XOFF into
// send_permitted and puts other bytes in the ring at rx_head. RS_COUNT and RS_POLL then show the
// ring from the reader's side, and some tests poke the indices first to start near an edge.
class LinkAtStart : public test::LinkTest {};

TEST_F(LinkAtStart, FieldsStartAsTheProgramIsLoaded) {
  const seriallink::LinkState& s = link();
  EXPECT_EQ(s.port_base, 0);
  EXPECT_EQ(s.irq_number, 0);
  EXPECT_EQ(s.com_port_table, (std::array<std::uint16_t, 4>{0x3F8, 0x2F8, 0x3E8, 0x2E8}));
  EXPECT_TRUE(s.saved_tick_vector.is_null());
  EXPECT_TRUE(s.saved_irq_vector.is_null());
  EXPECT_EQ(s.rx_head.peek(), 0);
  EXPECT_EQ(s.rx_tail.peek(), 0);
  EXPECT_EQ(s.send_permitted.peek(), 1);
  EXPECT_EQ(s.timeout_counter.peek(), 0);
  EXPECT_EQ(s.timeout_ticks, 18);
  EXPECT_FALSE(s.link_open);
  EXPECT_EQ(call("RS_COUNT"), N(0));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

TEST_F(LinkAtStart, FieldsHaveTheirWidthsInTheirOrder) {
  const seriallink::LinkState& s = link();
  static_assert(sizeof s.port_base == 2 && sizeof s.irq_number == 1 && sizeof s.com_port_table == 8);
  static_assert(sizeof s.saved_tick_vector == 4 && sizeof s.saved_irq_vector == 4);
  static_assert(sizeof s.rx_ring == 4096 && sizeof s.rx_head == 2 && sizeof s.rx_tail == 2);
  static_assert(sizeof s.send_permitted == 1 && sizeof s.timeout_counter == 2 && sizeof s.timeout_ticks == 2);
  const auto at = [](const auto& field) { return reinterpret_cast<std::uintptr_t>(&field); };
  // The addresses are listed in the expected order of declaration, so a field moved within the
  // struct leaves the list unsorted.
  const std::vector<std::uintptr_t> order = {
      at(s.port_base),        at(s.irq_number),      at(s.com_port_table), at(s.saved_tick_vector),
      at(s.saved_irq_vector), at(s.rx_ring),         at(s.rx_head),        at(s.rx_tail),
      at(s.send_permitted),   at(s.timeout_counter), at(s.timeout_ticks),  at(s.link_open)};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// COM1 open on IRQ 4.
class Receive : public test::LinkTest {
 protected:
  void SetUp() override { open(); }

  // The byte completes in the receiver now; the interrupt is taken before anything else runs.
  void arrive(std::uint8_t byte) {
    com1().land(byte);
    machine().run_until(machine().now());
  }
  int count() { return static_cast<int>(call("RS_COUNT").as_number()); }
};

// Data bytes in a repeating pattern that holds neither XON nor XOFF.
std::uint8_t data_byte(int i) {
  // Built once, on the first call. Leaving out two values gives 254 bytes, so index 17 yields 0x12
  // and index 254 starts again at 0x00.
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> bytes;
    for (int b = 0; b < 256; ++b)
      if (b != 0x11 && b != 0x13) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
  }();
  return pattern[static_cast<std::size_t>(i) % pattern.size()];
}

TEST_F(Receive, EachByteIsSortedIntoFlagOrRing) {
  struct Case {
    std::uint8_t byte;
    std::uint8_t flag_before;
    bool stored;
    std::uint8_t flag_after;
  };
  // Besides XON and XOFF with the flag either way, the table holds their neighbours 0x10, 0x12 and
  // 0x14, and also 0x91 and 0x93, which differ from them only in the top bit: a handler that
  // compared just seven bits would lose those two.
  const Case cases[] = {
      {0x13, 1, false, 0}, {0x13, 0, false, 0}, {0x11, 0, false, 1}, {0x11, 1, false, 1},
      {0x00, 0, true, 0},  {0xFF, 1, true, 1},  {'A', 1, true, 1},   {0x10, 0, true, 0},
      {0x12, 1, true, 1},  {0x14, 0, true, 0},  {0x91, 1, true, 1},  {0x93, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int{c.byte} << " flag "
                                    << int{c.flag_before});
    link().send_permitted.poke(c.flag_before);
    const std::uint16_t head = link().rx_head.peek();
    const int before = count();
    arrive(c.byte);
    EXPECT_EQ(link().send_permitted.peek(), c.flag_after);
    EXPECT_EQ(count(), before + (c.stored ? 1 : 0));
    if (c.stored) {
      EXPECT_EQ(link().rx_ring[head].peek(), c.byte);
      // No wrap is needed here: the ring starts empty at slot 0 and the table stores only eight
      // bytes.
      EXPECT_EQ(link().rx_head.peek(), head + 1);
    } else {
      EXPECT_EQ(link().rx_head.peek(), head);
    }
  }
}

TEST_F(Receive, XoffBetweenTwoDataBytesOnlyStopsSending) {
  peer.send(
      "A\x13"
      "B");
  machine().run_ticks(1);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(link().send_permitted.peek(), 0);
  EXPECT_EQ(call("RS_POLL"), N('A'));
  EXPECT_EQ(call("RS_POLL"), N('B'));
  EXPECT_EQ(call("RS_POLL"), N(-1));
}

// Each interrupt reads the receiver once and ends with one end-of-interrupt command, whatever
// the byte was.
TEST_F(Receive, OneReadAndOneEndOfInterruptPerInterrupt) {
  // The length is given because the text holds a zero byte, where a plain C string would end. Four
  // of the ten bytes are data (A, 0x00, 0xFF and Z) and the last flow control byte is an XON,
  // hence the count of 4 and the flag of 1 at the end.
  const std::string sent("A\x13\x11\x00\xFF\x13\x13\x11\x11Z", 10);
  machine().trace().keep(true);
  peer.send(sent);
  machine().run_ticks(1);

  const auto& records = machine().trace().records();
  std::string taken;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind != pc::TraceKind::hardware_interrupt || records[i].a != 4) continue;
    std::vector<pc::TraceRecord> ports;
    // Port accesses up to the next hardware interrupt are taken as this handler's own, so nothing
    // else may touch a port in that stretch.
    for (std::size_t j = i + 1; j < records.size() && records[j].kind != pc::TraceKind::hardware_interrupt;
         ++j)
      if (records[j].kind == pc::TraceKind::port_in || records[j].kind == pc::TraceKind::port_out)
        ports.push_back(records[j]);
    ASSERT_EQ(ports.size(), 2u) << "interrupt " << taken.size();
    EXPECT_EQ(ports[0].kind, pc::TraceKind::port_in);
    EXPECT_EQ(ports[0].a, 0x3F8);
    EXPECT_EQ(ports[1].kind, pc::TraceKind::port_out);
    EXPECT_EQ(ports[1].a, 0x20);
    EXPECT_EQ(ports[1].b, 0x20);
    // A record carries a repeat count, so two records alone do not prove two accesses; the sum
    // does.
    EXPECT_EQ(ports[0].repeat + ports[1].repeat, 2u);
    taken.push_back(static_cast<char>(ports[0].b));
  }
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(link().send_permitted.peek(), 1);
}

TEST_F(Receive, WriterWrapsFromTheLastSlot) {
  link().rx_head.poke(4095);
  // Slot 4094 counts as waiting though the test wrote nothing there, so two arrivals make a count
  // of 3: (1 - 4094 + 4096) % 4096.
  link().rx_tail.poke(4094);
  arrive(0x00);
  EXPECT_EQ(link().rx_head.peek(), 0);
  arrive('Z');
  EXPECT_EQ(link().rx_ring[4095].peek(), 0x00);
  EXPECT_EQ(link().rx_ring[0].peek(), 'Z');
  EXPECT_EQ(link().rx_head.peek(), 1);
  EXPECT_EQ(count(), 3);
}

// A full ring (4,095 waiting) drops further data bytes and keeps what it holds, in order; XON and
// XOFF still switch the flag. From slot 0, where the program starts, and from slot 4000, three
// times each from wherever the reader left the ring, the first time with one byte too many: from
// slot 0 that byte comes when the writer is at the last slot and the reader still at the first,
// and must not wrap onto it.
TEST_F(Receive, FullRingKeepsTheFirstBytes) {
  for (const std::uint16_t start : {0, 4000}) {
    link().rx_head.poke(start);
    link().rx_tail.poke(start);
    for (const int arrivals : {4096, 4099, 4095}) {
      SCOPED_TRACE(testing::Message() << arrivals << " arrivals from slot " << link().rx_tail.peek());
      for (int i = 0; i < arrivals; ++i) arrive(data_byte(i));
      EXPECT_EQ(count(), 4095);
      const std::uint16_t head = link().rx_head.peek();
      EXPECT_EQ(head, (link().rx_tail.peek() + 4095) % 4096);
      arrive(0x13);
      EXPECT_EQ(link().send_permitted.peek(), 0);
      arrive(0x11);
      EXPECT_EQ(link().send_permitted.peek(), 1);
      EXPECT_EQ(link().rx_head.peek(), head);
      EXPECT_EQ(count(), 4095);

      int out_of_order = 0;
      for (int i = 0; i < 4095; ++i)
        if (call("RS_POLL") != N(data_byte(i))) ++out_of_order;
      EXPECT_EQ(out_of_order, 0);
      EXPECT_EQ(call("RS_POLL"), N(-1));
    }
    arrive('n');  // room again
    EXPECT_EQ(call("RS_POLL"), N('n'));
  }
}

// Arriving bytes neither restart nor lengthen a time-out that is running.
TEST_F(Receive, BytesDoNotTouchARunningTimeout) {
  call("TIMEOUT", {N(5)});
  const pc::Time t0 = machine().now();
  // The XOFF does not enter the ring, so RS_RECV goes on waiting until the A lands two tick
  // periods later.
  peer.send_at(t0 + pc::kTickPeriod * 3 / 2, "\x13");
  peer.send_at(t0 + pc::kTickPeriod * 7 / 2, "A");
  const std::uint64_t ticks = machine().timer().ticks();
  EXPECT_EQ(call("RS_RECV"), N('A'));
  ASSERT_EQ(machine().timer().ticks() - ticks, 3u);
  // The budget of 5 less three ticks. Had the XOFF reloaded the counter after the first tick, the
  // two further ticks would have left 3.
  EXPECT_EQ(link().timeout_counter.peek(), 2);
  EXPECT_EQ(link().send_permitted.peek(), 0);
}

}  // namespace
