// The simulated fiscal printer: its buffer, its pace, and the XOFF and XON it sends.
#include "platform/printer.h"

#include <string>

#include "support/link_fixture.h"

namespace {

// Feeds bytes straight into the simulated printer, lets machine time pass so that it prints them,
// and checks what is left in its buffer and what it sent back. The replies are read from the
// machine's trace, so the constructor turns on record keeping before any byte moves.
class Printer : public test::LinkTest {
 protected:
  Printer() {
    com1().attach(&printer);
    machine().trace().keep(true);
  }

  void receive(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) printer.byte_from_pc('a' + i % 26, machine().now());
  }

  std::string landed() {  // what the printer's line brought to the PC's UART
    std::string bytes;
    for (const pc::TraceRecord& r : machine().trace().records())
      if (r.kind == pc::TraceKind::line_in) bytes += static_cast<char>(r.b);
    return bytes;
  }

  pc::SimulatedPrinter printer{machine()};
};

TEST_F(Printer, HoldsTheLineAtThreeQuartersAndFreesItAtAQuarter) {
  receive(95);
  EXPECT_FALSE(printer.holding());
  receive(1);  // 96 of 128
  EXPECT_TRUE(printer.holding());
  machine().run_until(machine().now() + 63 * 5 * pc::kMillisecond);  // 63 printed: 33 left
  EXPECT_EQ(landed(), "\x13");
  EXPECT_TRUE(printer.holding());
  // One more byte takes 5 ms and brings 33 down to 32, a quarter of 128; the extra 2 ms let the
  // XON reach the UART.
  machine().run_until(machine().now() + 5 * pc::kMillisecond + 2 * pc::kMillisecond);  // 32 left
  EXPECT_FALSE(printer.holding());
  EXPECT_EQ(printer.buffered(), 32u);
  EXPECT_EQ(landed(), "\x13\x11");
}

TEST_F(Printer, LosesWhatFindsTheBufferFullAndPrintsTheRestInOrder) {
  receive(130);
  EXPECT_EQ(printer.lost(), 2u);
  // take_received counts the two lost bytes as well, while printed() holds just the 128 that fit.
  EXPECT_EQ(printer.take_received().size(), 130u);
  machine().run_until(machine().now() + 128 * 5 * pc::kMillisecond);
  std::string expected;
  for (std::size_t i = 0; i < 128; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(printer.printed(), expected);
  EXPECT_EQ(printer.buffered(), 0u);
  printer.send("OK", machine().now());
  machine().run_ticks(1);
  EXPECT_EQ(landed(), "\x13\x11OK");
}

}  // namespace
