// CHECKSUM: the fiscal printer's frame check code, two upper-case hex digits of the XOR of the
// frame's bytes started from 0xFF, a leading ESC 'P' not summed.
#include <cstdint>
#include <string>
#include <vector>

#include "support/link_fixture.h"

namespace {

using test::D;
using test::L;
using test::N;
using test::NIL;
using test::S;

struct Case {
  std::string text;  // with its stored length: a zero byte inside stays in
  const char* result;
};

const std::vector<Case>& frames() {
  static const std::vector<Case> cases = {
      {"", "FF"},
      {"\x1BP", "FF"},
      {"abc", "9F"},
      {"\x1BPabc", "9F"},
      {"P", "AF"},
      {"\x1B", "E4"},
      {"\x1B\x1BP", "AF"},
      {"\x1BP\x1BP", "B4"},
      {"P\x1B", "B4"},
      {"\x1Bp", "94"},
      {std::string("a\0bc", 4), "9E"},
      {"PP", "FF"},
      {"\xFF", "00"},
  };
  return cases;
}

// What a checksum call may not touch: the link's fields, the machine's steps and its trace.
struct Snapshot {
  std::uint16_t head, tail, counter, ticks;
  std::uint8_t permitted;
  bool open;
  std::uint64_t steps;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class Checksum : public test::LinkTest {
 protected:
  Snapshot snapshot() {
    return {link().rx_head.peek(), link().rx_tail.peek(),        link().timeout_counter.peek(),
            link().timeout_ticks,  link().send_permitted.peek(), link().link_open,
            machine().steps()};
  }

  // Every frame of the table gives its code, and nothing of the link or the machine moves.
  void check_table() {
    machine().trace().keep(true);
    machine().trace().clear();
    const Snapshot before = snapshot();
    for (const Case& c : frames()) {
      SCOPED_TRACE(test::describe(S(c.text)));
      EXPECT_EQ(call("CHECKSUM", {S(c.text)}), S(c.result));
    }
    EXPECT_TRUE(snapshot() == before);
    EXPECT_TRUE(machine().trace().records().empty()) << machine().trace().text();
  }
};

TEST_F(Checksum, FramesGiveTheirCodesWhetherTheLinkIsClosedOpenOrClosedAgain) {
  {
    SCOPED_TRACE("before the first opening");
    check_table();
  }
  open();
  peer.send("AB\x13");
  machine().run_ticks(1);
  ASSERT_EQ(call("RS_SEND", {S("")}), L(true));  // a counter that is running
  {
    SCOPED_TRACE("while open");
    check_table();
  }
  ASSERT_EQ(call("RS_DONE"), NIL);
  {
    SCOPED_TRACE("after closing");
    check_table();
  }
}

TEST_F(Checksum, AnEarlierResultKeepsItsValue) {
  const rt::Item first = call("CHECKSUM", {S("abc")});
  const rt::Item second = call("CHECKSUM", {S("P")});
  EXPECT_EQ(first, S("9F"));
  EXPECT_EQ(second, S("AF"));
}

TEST_F(Checksum, ParametersBeyondTheFirstAreIgnored) {
  EXPECT_EQ(call("CHECKSUM", {S("abc"), S("P"), N(1)}), S("9F"));
}

TEST_F(Checksum, WithoutACharacterParameterTheTextIsEmpty) {
  const std::vector<std::vector<rt::Item>> no_text = {{}, {NIL}, {N(0x50)}, {L(true)}, {D(2026, 12, 26)}};
  for (const auto& parameters : no_text) {
    SCOPED_TRACE(parameters.empty() ? "missing" : test::describe(parameters[0]));
    EXPECT_EQ(call("CHECKSUM", parameters), S("FF"));
  }
}

}  // namespace
