// The 8250/16450 on COM1: its register map, the transmitter's and receiver's timing on the line,
// overrun, and the interrupt it drives through OUT2 onto IRQ 4.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/io.h"
#include "platform/machine.h"
#include "platform/scripted_peer.h"

namespace {

// The first two addresses serve two registers each: with LCR bit 7 set they reach the low and high
// byte of the divisor instead of the data and interrupt enable registers.
constexpr std::uint16_t kData = 0x3F8, kIer = 0x3F9, kIir = 0x3FA, kLcr = 0x3FB, kMcr = 0x3FC, kLsr = 0x3FD,
                        kScratch = 0x3FF;
// A bit lasts as many baud clocks as the divisor says: the undivided rate is 115,200 bit/s, and
// 115,200 / 12 = 9600.
constexpr pc::Time kBit = 12 * pc::kBaudClock;  // 9600 bit/s
constexpr pc::Time kFrame = 10 * kBit;          // start, eight data bits, stop

// Each test starts with a new machine whose COM1 line ends at `peer`. Port writes go through
// pc::outb as a program's would, while uart() looks at the chip directly.
class UartTest : public ::testing::Test {
 protected:
  UartTest() { m.com(1).attach(&peer); }

  // Divisor 12 (9600 bit/s), 8N1, and the given interrupt enables and modem control.
  void set_up_line(std::uint8_t ier = 0x00, std::uint8_t mcr = 0x00) {
    // The order matters. Bit 7 of LCR opens the latch for the two divisor bytes, and 0x03 closes
    // it and selects 8N1. Only then does base+1 take the interrupt enables: written earlier, an
    // `ier` of 0x01 would become the divisor's high byte and give 0x010C.
    pc::outb(kLcr, 0x80);
    pc::outb(kData, 12);
    pc::outb(kIer, 0);
    pc::outb(kLcr, 0x03);
    pc::outb(kIer, ier);
    pc::outb(kMcr, mcr);
  }
  std::uint8_t lsr() { return uart().line_status(); }  // without a read's side effects
  pc::Uart& uart() { return m.com(1); }
  // Needs m.trace().keep(true) before the characters arrive. The records stay in the trace, so a
  // second call returns the earlier times too.
  std::vector<pc::Time> line_in_times() {
    std::vector<pc::Time> times;
    for (const pc::TraceRecord& r : m.trace().records())
      if (r.kind == pc::TraceKind::line_in) times.push_back(r.at);
    return times;
  }

  // Declared before the machine, and so destroyed after it, because the UART is handed this
  // object's address.
  pc::ScriptedPeer peer;
  pc::Machine m;
};

TEST_F(UartTest, DivisorLatchIsReachedOnlyWhileLcrBit7IsSet) {
  pc::outb(kLcr, 0x80);
  pc::outb(kData, 0x0C);
  pc::outb(kIer, 0x01);
  // The high byte comes from base+1 and the low byte from base+0: 0x01 << 8 | 0x0C.
  EXPECT_EQ(uart().settings().divisor, 0x010C);
  EXPECT_EQ(uart().interrupt_enable(), 0x00);
  EXPECT_EQ(lsr(), 0x60) << "a divisor write is no character";
  EXPECT_EQ(pc::inb(kData), 0x0C);
  EXPECT_EQ(pc::inb(kIer), 0x01);

  pc::outb(kLcr, 0x03);
  EXPECT_EQ(pc::inb(kIer), 0x00) << "base+1 is the interrupt enable register again";
  pc::outb(kIer, 0x01);
  EXPECT_EQ(uart().interrupt_enable(), 0x01);
  // land() puts a character into the receiver at once, with no frame time on the line.
  uart().land('Z');
  EXPECT_EQ(pc::inb(kData), 'Z');
  pc::outb(kData, 'A');
  EXPECT_EQ(lsr() & 0x20, 0) << "base+0 is the transmitter holding register again";
  EXPECT_EQ(uart().settings().divisor, 0x010C);

  // 0x83 is the same 8N1 format with bit 7 added, so only the meaning of base+0 and base+1
  // changes.
  pc::outb(kLcr, 0x83);
  uart().land('Y');
  EXPECT_EQ(pc::inb(kData), 0x0C);
  EXPECT_EQ(pc::inb(kIer), 0x01);
  EXPECT_EQ(lsr() & 0x01, 0x01) << "reading the latch leaves the received character waiting";
  pc::outb(kLcr, 0x03);
  EXPECT_EQ(pc::inb(kData), 'Y');
}

// All four enable bits are kept and read back; the upper four always read 0.
TEST_F(UartTest, TheInterruptEnableRegisterKeepsItsFourLowBits) {
  set_up_line();
  // 0xA5 must read back as 0x05 and 0x5A as 0x0A. The zero at the end shows that set bits can be
  // cleared again.
  for (const std::uint8_t value : {0x00, 0x01, 0x02, 0x04, 0x08, 0x0F, 0xF0, 0xFF, 0xA5, 0x5A, 0x00}) {
    pc::outb(kIer, value);
    EXPECT_EQ(int{pc::inb(kIer)}, value & 0x0F) << "written 0x" << std::hex << int{value};
  }
}

TEST_F(UartTest, ACharacterMovesToTheShiftRegisterOneBitTimeAfterTheWriteAndTakesAFrame) {
  set_up_line();
  EXPECT_EQ(uart().settings().frame_time(), kFrame);
  // Ten bits at 9600 bit/s take 10 / 9600 s, about 1.0417 ms.
  EXPECT_NEAR(pc::seconds(kFrame), 1.0417e-3, 1e-7);
  EXPECT_EQ(lsr(), 0x60);

  pc::outb(kData, 'A');
  // Taken after the write, because a port access itself moves the machine's clock on.
  const pc::Time written = m.now();
  EXPECT_EQ(lsr(), 0x00);
  // Each edge is checked one time unit before it and exactly on it, so an event that comes early
  // or late by a single unit fails.
  m.run_until(written + kBit - 1);
  EXPECT_EQ(lsr(), 0x00);
  m.run_until(written + kBit);
  EXPECT_EQ(lsr(), 0x20) << "holding register empty, shift register busy";
  m.run_until(written + kBit + kFrame - 1);
  EXPECT_EQ(lsr(), 0x20);
  EXPECT_TRUE(peer.received().empty());
  m.run_until(written + kBit + kFrame);
  EXPECT_EQ(lsr(), 0x60);
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_EQ(peer.received()[0].byte, 'A');
  EXPECT_EQ(peer.received()[0].at, written + kBit + kFrame);
}

TEST_F(UartTest, CharactersWrittenOnThreGoOutBackToBackOneFrameApart) {
  set_up_line();
  pc::outb(kData, 'A');
  // A leaves one bit time plus one frame after its write. B and C follow without a gap, ending one
  // and two frames after that.
  const pc::Time first_end = m.now() + kBit + kFrame;
  for (const char c : {'B', 'C'}) {
    // The poll ends only because each port read advances the clock. B's wait lasts until A enters
    // the shift register, C's until A's frame is over and B moves up.
    while ((pc::inb(kLsr) & 0x20) == 0) {
    }
    pc::outb(kData, static_cast<std::uint8_t>(c));
  }
  EXPECT_EQ(lsr(), 0x00) << "C waits in the holding register while B shifts";
  m.run_until(first_end + 2 * kFrame - 1);
  EXPECT_EQ(lsr(), 0x20) << "C is in the shift register: not yet empty";
  m.run_until(first_end + 2 * kFrame);
  EXPECT_EQ(lsr(), 0x60);
  ASSERT_EQ(peer.received_bytes(), "ABC");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(peer.received()[i].at, first_end + static_cast<pc::Time>(i) * kFrame) << i;
}

// The trace records of a character that lands or leaves carry the moment it did, not the later
// moment of the step at which the machine ran its event: characters a frame apart read so.
TEST_F(UartTest, LineRecordsCarryTheCharactersOwnTime) {
  set_up_line();
  m.trace().keep(true);
  const pc::Time start = m.now();
  peer.send("AB");
  pc::outb(kData, 'X');
  // X is gone eleven bit times after this and B has landed twenty after `start`, so the thirty bit
  // times of the loop below cover both directions.
  const pc::Time written = m.now();
  // Every step changes something, so none is warped: an event runs at the first step at or after
  // its time, and a frame is no whole number of steps.
  while (m.now() < start + 3 * kFrame) pc::outb(kScratch, 0);
  std::vector<pc::Time> in, out;
  for (const pc::TraceRecord& r : m.trace().records()) {
    if (r.kind == pc::TraceKind::line_in) in.push_back(r.at);
    if (r.kind == pc::TraceKind::line_out) out.push_back(r.at);
  }
  EXPECT_EQ(in, (std::vector<pc::Time>{start + kFrame, start + 2 * kFrame}));
  EXPECT_EQ(out, (std::vector<pc::Time>{written + kBit + kFrame}));
}

TEST_F(UartTest, TheLineTimingFollowsTheDivisorAndTheWordFormat) {
  // Half bits keep the 1.5 stop bits whole: 5N1.5 is 1 + 5 + 1.5 = 7.5 bits, or 15 halves. 8E1 is
  // 1 + 8 + 1 + 1 = 11 bits, or 22.
  const struct {
    std::uint16_t divisor;
    std::uint8_t lcr;
    int half_bits;  // start, data, parity and stop bits of one character, in half bits
  } cases[] = {
      {12, 0x03, 20},   // 8N1
      {12, 0x07, 22},   // 8N2
      {12, 0x1B, 22},   // 8E1
      {12, 0x0A, 20},   // 7O1
      {12, 0x04, 15},   // 5N1.5
      {6, 0x03, 20},    // 19,200 bit/s
      {384, 0x03, 20},  // 300 bit/s
  };
  for (const auto& c : cases) {
    // The fixture's machine still exists, but the port calls below reach the one built last. Its
    // far end is declared first so that it outlives it.
    pc::ScriptedPeer far;
    pc::Machine machine;
    machine.com(1).attach(&far);
    pc::outb(kLcr, 0x80);
    pc::outb(kData, static_cast<std::uint8_t>(c.divisor & 0xFF));
    // Only 384 needs the high byte: 0x0180 is written as 0x80 and then 0x01.
    pc::outb(kIer, static_cast<std::uint8_t>(c.divisor >> 8));
    pc::outb(kLcr, c.lcr);
    const pc::Time bit = c.divisor * pc::kBaudClock;
    // Multiplied before halving, so that an odd count loses nothing: 15 half bits at divisor 12
    // are 15 * 12 / 2 = 90 baud clocks.
    const pc::Time frame = c.half_bits * bit / 2;
    EXPECT_EQ(machine.com(1).settings().frame_time(), frame) << c.divisor << " " << int{c.lcr};
    pc::outb(kData, 0x55);
    const pc::Time written = machine.now();
    machine.run_until(written + bit + frame);
    ASSERT_EQ(far.received().size(), 1u);
    EXPECT_EQ(far.received()[0].at, written + bit + frame) << c.divisor << " " << int{c.lcr};
  }
}

TEST_F(UartTest, ASecondCharacterBeforeTheFirstIsReadOverrunsIt) {
  set_up_line();
  m.trace().keep(true);
  const pc::Time start = m.now();
  peer.send("AB");
  m.run_until(start + kFrame);
  // 0x60 is the idle transmitter and 0x01 is data ready; the overrun then adds 0x02. lsr() is used
  // here because a port read would clear that flag before the checks below.
  EXPECT_EQ(lsr(), 0x61);
  m.run_until(start + 2 * kFrame);
  EXPECT_EQ(lsr(), 0x63);
  EXPECT_EQ(line_in_times(), (std::vector<pc::Time>{start + kFrame, start + 2 * kFrame}));
  EXPECT_EQ(pc::inb(kData), 'B') << "the newer character is kept";
  EXPECT_EQ(pc::inb(kLsr), 0x62) << "reading the buffer leaves the overrun flag";
  EXPECT_EQ(pc::inb(kLsr), 0x60) << "reading the line status cleared it";
}

TEST_F(UartTest, ReadingTheBufferTwiceGivesTheSameByteAndClearsDataReady) {
  set_up_line(0x01, 0x08);
  uart().land('A');
  EXPECT_TRUE(uart().interrupt_output());
  EXPECT_EQ(pc::inb(kData), 'A');
  EXPECT_EQ(lsr(), 0x60);
  EXPECT_FALSE(uart().interrupt_output());
  EXPECT_EQ(pc::inb(kData), 'A');
  EXPECT_EQ(lsr(), 0x60);
  uart().land('B');
  EXPECT_EQ(pc::inb(kData), 'B');
}

TEST_F(UartTest, TheInterruptReachesIrq4OnlyThroughOut2) {
  // OUT2 is MCR bit 3, so 0x0B passes the interrupt and 0x03 or 0x04 does not. IER 0x02 needs no
  // character, as the holding register is already empty. IER 0x04 needs two, because the second
  // overruns the first.
  const struct {
    std::uint8_t ier, mcr;
    int characters;  // landed in the receiver
    bool expected;
  } cases[] = {
      {0x01, 0x08, 1, true},  {0x01, 0x0B, 1, true},  {0x01, 0x00, 1, false}, {0x01, 0x03, 1, false},
      {0x01, 0x04, 1, false}, {0x00, 0x08, 1, false}, {0x01, 0x08, 0, false}, {0x02, 0x08, 0, true},
      {0x02, 0x00, 0, false}, {0x04, 0x08, 1, false}, {0x04, 0x08, 2, true},  {0x0E, 0x08, 0, true},
      {0x08, 0x08, 0, false}, {0x0F, 0x08, 2, true},
  };
  for (const auto& c : cases) {
    pc::Machine machine;
    set_up_line(c.ier, c.mcr);
    // Lands on the local machine, the one set_up_line's port writes have just programmed; uart()
    // would still give the fixture's.
    for (int i = 0; i < c.characters; ++i) machine.com(1).land('x');
    const std::string row = "IER " + std::to_string(c.ier) + " MCR " + std::to_string(c.mcr) + " after " +
                            std::to_string(c.characters);
    EXPECT_EQ(machine.com(1).interrupt_output(), c.expected) << row;
    // IRQ 4 is bit 4 of the request register, 1 << 4 = 0x10.
    EXPECT_EQ((machine.pic().irr() & 0x10) != 0, c.expected) << row;
  }
}

TEST_F(UartTest, Out2GatesAPendingInterruptOnAndOff) {
  set_up_line(0x01, 0x00);
  uart().land('A');
  EXPECT_EQ(m.pic().irr() & 0x10, 0);
  pc::outb(kMcr, 0x08);
  EXPECT_EQ(m.pic().irr() & 0x10, 0x10) << "the output rises when OUT2 opens the gate";
  pc::outb(kMcr, 0x00);
  EXPECT_EQ(m.pic().irr() & 0x10, 0) << "and falls when it closes";
}

TEST_F(UartTest, InterruptIdentificationGivesTheHighestPendingCondition) {
  // The UART's enables start at 0 with OUT2 open, so the first identification reads 0x01, nothing
  // pending.
  set_up_line(0x00, 0x08);
  EXPECT_EQ(pc::inb(kIir), 0x01);
  pc::outb(kIer, 0x07);
  EXPECT_EQ(pc::inb(kIir), 0x02) << "enabling it with an empty holding register";
  EXPECT_EQ(pc::inb(kIir), 0x01) << "reading the identification cleared it";

  uart().land('A');
  EXPECT_EQ(pc::inb(kIir), 0x04);
  uart().land('B');
  EXPECT_EQ(pc::inb(kIir), 0x06);
  EXPECT_EQ(pc::inb(kIir), 0x06) << "only reading the line status clears it";
  EXPECT_EQ(pc::inb(kLsr), 0x63);
  // Reading the line status removed the overrun but not the character, so the next condition in
  // rank, received data, shows through.
  EXPECT_EQ(pc::inb(kIir), 0x04);
  EXPECT_EQ(pc::inb(kData), 'B');
  EXPECT_EQ(pc::inb(kIir), 0x01);

  pc::outb(kData, 'X');
  const pc::Time written = m.now();
  EXPECT_EQ(pc::inb(kIir), 0x01) << "the holding register is full";
  uart().land('C');
  // At this moment X leaves the holding register, so its empty condition joins the waiting C.
  // Reading 0x04 does not clear the lower condition, which is why 0x02 still appears once C is
  // read.
  m.run_until(written + kBit);
  EXPECT_EQ(pc::inb(kIir), 0x04) << "received data outranks the empty holding register";
  EXPECT_EQ(pc::inb(kData), 'C');
  EXPECT_EQ(pc::inb(kIir), 0x02);
  EXPECT_EQ(pc::inb(kIir), 0x01);
  EXPECT_FALSE(uart().interrupt_output());
}

TEST_F(UartTest, WritingTheHoldingRegisterClearsItsEmptyInterrupt) {
  set_up_line(0x02, 0x08);
  EXPECT_TRUE(uart().interrupt_output());
  pc::outb(kData, 'X');
  EXPECT_FALSE(uart().interrupt_output());
  const pc::Time written = m.now();
  m.run_until(written + kBit);
  EXPECT_TRUE(uart().interrupt_output()) << "raised again when the character moves on";
}

TEST_F(UartTest, AStalledTransmitterNeverEmptiesUntilReleased) {
  set_up_line();
  // While stalled, the line status shows both transmitter bits clear even though nothing has been
  // written.
  uart().set_transmitter_stalled(true);
  EXPECT_EQ(lsr(), 0x00);
  pc::outb(kData, 'A');
  m.run_until(m.now() + 100 * kFrame);
  EXPECT_EQ(lsr(), 0x00);
  EXPECT_TRUE(peer.received().empty());

  // The character's timing starts over at the release: one bit time to the shift register, then a
  // frame, however long it has waited.
  const pc::Time released = m.now();
  uart().set_transmitter_stalled(false);
  EXPECT_EQ(lsr(), 0x00);
  m.run_until(released + kBit);
  EXPECT_EQ(lsr(), 0x20);
  m.run_until(released + kBit + kFrame);
  EXPECT_EQ(lsr(), 0x60);
  ASSERT_EQ(peer.received_bytes(), "A");
  EXPECT_EQ(peer.received()[0].at, released + kBit + kFrame);
}

TEST_F(UartTest, TheFarEndSendsAtTheLineRate) {
  set_up_line();
  m.trace().keep(true);
  const pc::Time start = m.now();
  peer.send("AB");
  peer.send("C");  // queued behind the first two
  // This is when D's start bit begins, so it lands one frame later, at 11 frames.
  peer.send_at(start + 10 * kFrame, "D");
  m.run_until(start + 11 * kFrame);
  EXPECT_EQ(line_in_times(), (std::vector<pc::Time>{start + kFrame, start + 2 * kFrame, start + 3 * kFrame,
                                                    start + 11 * kFrame}));
  // Nothing was read in between, so each arrival replaced the one before it and only D is left.
  EXPECT_EQ(pc::inb(kData), 'D');

  // A far end at 4800 bit/s with two stop bits: eleven bits of twice the length.
  uart().set_far_end_settings({24, 0x07});
  // A character now takes 11 * 2 = 22 of the UART's own bit times, so E and F land at 22 and 44.
  // They follow the four earlier records, at indexes 4 and 5.
  const pc::Time later = m.now();
  peer.send("EF");
  m.run_until(later + 2 * 22 * kBit);
  const std::vector<pc::Time> times = line_in_times();
  ASSERT_EQ(times.size(), 6u);
  EXPECT_EQ(times[4], later + 22 * kBit);
  EXPECT_EQ(times[5], later + 44 * kBit);
}

}  // namespace
