/*
 * Exercises the link end to end through its script-level procedures: sends on both sides of the
 * default time-out, then bytes received by interrupt and read back.
 */
#include "support/link_fixture.h"

namespace {

using test::N;
using test::S;

class Smoke : public test::LinkTest {};

TEST_F(Smoke, LineTimeBoundsWithTheDefaultTimeout) {
  open();
  EXPECT_EQ(call("RS_SEND", {S(std::string(896, 'x'))}), test::L(true));
  EXPECT_EQ(call("RS_SEND", {S(std::string(960, 'x'))}), test::L(false));
}

TEST_F(Smoke, ReceiveThroughTheInterrupt) {
  open();
  // Split in two because a hex escape swallows every hex digit after it: \x13B would be one
  // escape.
  peer.send(
      "A\x13"
      "B");
  machine().run_ticks(1);
  // Three bytes arrived but two count: XOFF only clears send_permitted.
  EXPECT_EQ(call("RS_COUNT"), N(2));
  EXPECT_EQ(link().send_permitted.peek(), 0);
  EXPECT_EQ(call("RS_RECV"), N('A'));
  EXPECT_EQ(call("RS_POLL"), N('B'));
  const pc::Time start = machine().now();
  EXPECT_EQ(call("RS_RECV"), N(-1));
  EXPECT_GT(machine().now() - start, 17 * pc::kTickPeriod);
  EXPECT_LE(machine().now() - start, 18 * pc::kTickPeriod + 100 * pc::kStepTime);
  call("RS_DONE");
  EXPECT_EQ(machine().vector(0x1C), pc::kBiosIret);
}

}  // namespace
