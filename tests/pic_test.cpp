// The first 8259 as the BIOS leaves it: edge-triggered lines, fixed priority, non-specific end of
// interrupt, the mask register, and what a masked request does once it is let through.
#include "platform/pic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/code.h"
#include "platform/dos.h"
#include "platform/io.h"
#include "platform/machine.h"
#include "platform/shared.h"

namespace {

// Drives a pc::Pic by raising and lowering its input lines and writing its two ports, then checks
// what it grants. A rising edge sets the line's bit in IRR. An acknowledge moves the highest
// unmasked request to ISR and returns 0x08 plus the line number, and an EOI clears the ISR bit so
// that lower lines can be granted again. The PicTest cases work on a bare controller, while the
// last test runs a whole machine in which a handler installed in the vector table counts its calls
// in g_taken.
constexpr std::uint16_t kCommand = 0x20, kMask = 0x21;
constexpr std::uint8_t kEoi = 0x20, kReadIrr = 0x0A, kReadIsr = 0x0B;
constexpr int kSource = 5;  // which output drives a line: any one device

class PicTest : public ::testing::Test {
 protected:
  PicTest() { pic.write(kMask, 0x00); }
  void raise(int line) { pic.set_input(line, kSource, true); }
  void lower(int line) { pic.set_input(line, kSource, false); }
  void pulse(int line) {
    raise(line);
    lower(line);
  }
  void eoi() { pic.write(kCommand, kEoi); }
  std::uint8_t read_command_port() {
    bool changed = false;
    return pic.read(kCommand, changed);
  }

  pc::Pic pic;
};

TEST_F(PicTest, StartsWithTheBiosMask) {
  // The fixture's own controller has already had its mask rewritten, so the start values need a
  // new one.
  pc::Pic fresh;
  bool changed = false;
  EXPECT_EQ(fresh.read(kMask, changed), 0xB8);
  EXPECT_EQ(fresh.imr(), 0xB8);
  EXPECT_EQ(fresh.irr(), 0);
  EXPECT_EQ(fresh.isr(), 0);
}

TEST_F(PicTest, RequestsAreServedInFixedPriorityAndALowerOneWaitsForTheEoi) {
  // Raised out of priority order, so that being served as 3, 4, 6 shows priority at work and not
  // order of arrival.
  raise(4);
  raise(3);
  raise(6);
  ASSERT_TRUE(pic.request_pending());
  EXPECT_EQ(pic.acknowledge(), 0x0B);
  EXPECT_EQ(pic.line_of_last_acknowledge(), 3);
  EXPECT_EQ(pic.isr(), 0x08);
  EXPECT_FALSE(pic.request_pending()) << "line 4 waits while line 3 is in service";
  eoi();
  EXPECT_EQ(pic.isr(), 0x00);
  ASSERT_TRUE(pic.request_pending());
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  raise(0);
  ASSERT_TRUE(pic.request_pending()) << "a higher line beats the one in service";
  EXPECT_EQ(pic.acknowledge(), 0x08);
  EXPECT_EQ(pic.isr(), 0x11);
  EXPECT_FALSE(pic.request_pending());
  eoi();
  EXPECT_EQ(pic.isr(), 0x10) << "the non-specific EOI ends the highest line in service";
  EXPECT_FALSE(pic.request_pending()) << "line 6 still waits for line 4";
  eoi();
  EXPECT_EQ(pic.acknowledge(), 0x0E);
  eoi();
  EXPECT_EQ(pic.isr(), 0x00);
  EXPECT_EQ(pic.irr(), 0x00);
}

// A new edge on the line in service is held in IRR until its handler's EOI, then granted once.
TEST_F(PicTest, ALineInServiceWaitsForItsOwnEoi) {
  for (int line = 0; line < 8; ++line) {
    SCOPED_TRACE(testing::Message() << "line " << line);
    const std::uint8_t bit = static_cast<std::uint8_t>(1 << line);
    raise(line);
    ASSERT_EQ(pic.acknowledge(), 0x08 + line);
    // The line has to fall first, or the second raise would be no edge and would set nothing in
    // IRR.
    lower(line);
    raise(line);
    EXPECT_EQ(pic.irr(), bit);
    EXPECT_FALSE(pic.request_pending()) << "the line is still in service";
    EXPECT_EQ(pic.isr(), bit);
    eoi();
    ASSERT_TRUE(pic.request_pending());
    EXPECT_EQ(pic.acknowledge(), 0x08 + line);
    EXPECT_EQ(pic.isr(), bit);
    EXPECT_EQ(pic.irr(), 0x00);
    EXPECT_FALSE(pic.request_pending()) << "once";
    eoi();
    EXPECT_FALSE(pic.request_pending());
    lower(line);
  }
}

TEST_F(PicTest, EveryLineGivesItsOwnVector) {
  for (int line = 0; line < 8; ++line) {
    raise(line);
    EXPECT_EQ(pic.acknowledge(), 0x08 + line);
    EXPECT_EQ(pic.isr(), 1 << line);
    eoi();
    lower(line);
  }
}

TEST_F(PicTest, AnEoiWithNothingInServiceChangesNothing) {
  raise(4);
  eoi();
  EXPECT_EQ(pic.irr(), 0x10);
  EXPECT_EQ(pic.isr(), 0x00);
}

TEST_F(PicTest, AMaskedRequestStaysInIrrUntilUnmasked) {
  pic.write(kMask, 0xB8);
  raise(4);
  EXPECT_EQ(pic.irr(), 0x10);
  EXPECT_FALSE(pic.request_pending());
  // Clears only bit 4 of the mask (0xB8 to 0xA8). The line is not raised again, so what is granted
  // is the request held since before.
  pic.write(kMask, 0xA8);
  ASSERT_TRUE(pic.request_pending());
  EXPECT_EQ(pic.acknowledge(), 0x0C);
}

TEST_F(PicTest, AMaskedLineDoesNotHoldBackALowerOne) {
  pic.write(kMask, 0x08);
  raise(3);
  raise(4);
  ASSERT_TRUE(pic.request_pending());
  EXPECT_EQ(pic.acknowledge(), 0x0C);
}

TEST_F(PicTest, ALineHeldHighRequestsOnce) {
  raise(4);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  eoi();
  raise(4);
  EXPECT_FALSE(pic.request_pending()) << "no new edge";
  EXPECT_EQ(pic.irr(), 0x00);
  lower(4);
  raise(4);
  EXPECT_TRUE(pic.request_pending()) << "a new rising edge";
}

TEST_F(PicTest, TwoOutputsOnOneLineMakeOneEdge) {
  pic.set_input(4, 1, true);
  EXPECT_EQ(pic.acknowledge(), 0x0C);
  eoi();
  pic.set_input(4, 3, true);
  EXPECT_FALSE(pic.request_pending()) << "the line was high already";
  // The line is high while at least one of its outputs is, so it falls only when both have let go.
  pic.set_input(4, 1, false);
  EXPECT_FALSE(pic.request_pending()) << "still held high by the other";
  pic.set_input(4, 3, false);
  pic.set_input(4, 3, true);
  EXPECT_TRUE(pic.request_pending());
}

TEST_F(PicTest, AcknowledgingWithNothingPendingGivesTheSpuriousVector) {
  EXPECT_EQ(pic.acknowledge(), 0x0F);
  EXPECT_EQ(pic.line_of_last_acknowledge(), 7);
  EXPECT_EQ(pic.isr(), 0x00);

  pulse(4);  // the request fell before the acknowledge
  EXPECT_FALSE(pic.request_pending());
  EXPECT_EQ(pic.acknowledge(), 0x0F);
  EXPECT_EQ(pic.isr(), 0x00);

  pic.write(kMask, 0x10);
  raise(4);  // masked: nothing to acknowledge
  EXPECT_EQ(pic.acknowledge(), 0x0F);
  EXPECT_EQ(pic.irr(), 0x10);
  EXPECT_EQ(pic.isr(), 0x00);
}

TEST_F(PicTest, Ocw3SelectsWhetherTheCommandPortReadsIrrOrIsr) {
  raise(3);
  raise(5);
  pic.acknowledge();
  EXPECT_EQ(read_command_port(), 0x20) << "IRR is read after the BIOS";
  pic.write(kCommand, kReadIsr);
  EXPECT_EQ(read_command_port(), 0x08);
  EXPECT_EQ(read_command_port(), 0x08) << "the selection stays";
  pic.write(kCommand, kEoi);
  // The EOI emptied ISR but did not change the selection, or this would read 0x20.
  EXPECT_EQ(read_command_port(), 0x00);
  pic.write(kCommand, kReadIrr);
  EXPECT_EQ(read_command_port(), 0x20);
}

// On the machine: a request on a masked line is taken, late, as soon as the mask opens.
pc::Shared<std::uint8_t> g_taken;

void count_irq4() {
  g_taken.poke(static_cast<std::uint8_t>(g_taken.peek() + 1));
  pc::outb(kCommand, kEoi);
}

TEST(PicOnTheMachine, AMaskedRequestIsDeliveredWhenUnmaskedLateButNotLost) {
  pc::Machine m;
  g_taken.poke(0);
  EXPECT_EQ(pc::inb(kMask), 0xB8);
  dos::set_vector(0x0C, pc::code_address(count_irq4, "COUNT_IRQ4"));
  m.pic().set_input(4, kSource, true);
  // Each load is a step at which an interrupt could be taken, whereas peek looks at the value
  // without giving that chance.
  for (int i = 0; i < 1000; ++i) g_taken.load();
  m.run_ticks(3);
  EXPECT_EQ(g_taken.peek(), 0);
  EXPECT_EQ(m.pic().irr() & 0x10, 0x10);

  pc::outb(kMask, 0xA8);
  EXPECT_EQ(g_taken.peek(), 0) << "the OUT that opens the mask is one step";
  g_taken.load();
  EXPECT_EQ(g_taken.peek(), 1) << "taken at the next step";
  EXPECT_EQ(m.pic().isr(), 0x00);
  // The input is still high, but with no new edge there is no second request.
  for (int i = 0; i < 100; ++i) g_taken.load();
  EXPECT_EQ(g_taken.peek(), 1) << "once";
}

}  // namespace
