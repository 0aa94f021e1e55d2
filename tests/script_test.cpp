// The script language: literals, statements, and the errors a script can meet, each with its
// line number and exit status.
#include "tools/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>

#include "support/link_fixture.h"
#include "tools/runner.h"

namespace {

using test::D;
using test::L;
using test::N;
using test::NIL;
using test::S;

// One spelling of a literal, the item it must parse to, and the spelling that the item must be
// written back as. The two spellings differ where the reader is more lenient than the writer:
// 007.50 comes back as 7.5, nil as NIL.
struct LiteralCase {
  const char* text;
  rt::Item item;
  const char* canonical;
};

// Two rows depend on how the C++ literals are built. The string with a zero byte is given its
// length, 4, because construction from a plain char pointer would stop at the zero. The expected
// bytes 1B FF 41 are split before the A, because a C++ hex escape would otherwise take the A as
// another digit. That row also shows the canonical form: hex digits in upper case, and a printable
// byte such as 41 as the character itself.
TEST(ScriptLiteral, ReadsEveryFormAndWritesItBackCanonically) {
  const LiteralCase cases[] = {
      {"4", N(4), "4"},
      {"-1", N(-1), "-1"},
      {"18.9", N(18.9), "18.9"},
      {"70000", N(70000), "70000"},
      {"007.50", N(7.5), "7.5"},
      {"-0.25", N(-0.25), "-0.25"},
      {R"("abc")", S("abc"), R"("abc")"},
      {R"("")", S(""), R"("")"},
      {R"("a\x00bc")", S(std::string("a\0bc", 4)), R"("a\x00bc")"},
      {R"("\x1b\xfF\X41")",
       S("\x1b\xff"
         "A"),
       R"("\x1B\xFFA")"},
      {R"("\\ \"")", S("\\ \""), R"("\\ \"")"},
      {"\"\x7f\xc3\t\"", S("\x7f\xc3\t"), R"("\x7F\xC3\x09")"},
      {R"x("a, b)")x", S("a, b)"), R"x("a, b)")x"},
      {"NIL", NIL, "NIL"},
      {"nil", NIL, "NIL"},
      {".T.", L(true), ".T."},
      {".t.", L(true), ".T."},
      {".F.", L(false), ".F."},
      {".f.", L(false), ".F."},
      {"0d20240229", D(2024, 2, 29), "0d20240229"},
      {"0D19991231", D(1999, 12, 31), "0d19991231"},
      {"0d00000000", D(0, 0, 0), "0d00000000"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.text);
    const rt::Item item = script::parse_literal(c.text);
    EXPECT_EQ(item, c.item);
    // Formats the parsed item rather than the expected one, so the row covers the whole round trip
    // from text to item to text.
    EXPECT_EQ(script::format_item(item), c.canonical);
  }
}

// A text that must be refused and a part of the reason given. The literal and the statement tests
// share it.
struct ErrorCase {
  const char* text;
  // Matched as a substring of what(), so a row may give just the telling part, such as "not 2.5".
  const char* message;
};

// The date rows fail for different reasons: 20230229 names a 29 February outside a leap year,
// 2024131 has seven digits instead of eight, and 20241301 has month 13. In the escape rows the
// message shows the backslash doubled, as the canonical string form would write it.
TEST(ScriptLiteral, RejectsWrongLiteralsSayingWhy) {
  const ErrorCase cases[] = {
      {"1.2.3", "bad number 1.2.3"},
      {"1.", "bad number 1."},
      {"-", "bad number -"},
      {"1e5", "bad number 1e5"},
      {"+4", "bad argument +4"},
      {"0d20230229", "bad date 0d20230229"},
      {"0d2024131", "bad date 0d2024131"},
      {"0d20241301", "bad date 0d20241301"},
      {R"("abc)", "unterminated string \"abc"},
      {R"("ab\q")", "bad escape in a string: \\\\q (only"},
      {R"("\x4")", "bad escape in a string: \\\\x4\" (\\x needs two hex digits)"},
      {"abc", "bad argument abc"},
      {"(1)", "bad argument (1): expected a number"},
      {".X.", "bad argument .X."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      script::parse_literal(c.text);
      // Reached when nothing was thrown. The failure is not fatal, so the remaining rows still
      // run; an exception of another type is not caught here and ends the test.
      ADD_FAILURE() << "accepted";
    } catch (const script::ParseError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
  }
}

// Canonical form puts procedure names in upper case and the keywords wait, peer, after and line in
// lower case. A // starts a comment even directly after a statement, but not inside quotes: "a//b"
// keeps its slashes. Blank and comment-only lines parse without error and format as empty text.
TEST(ScriptStatement, ReadsEveryStatementInAnyCase) {
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"rs_init(1, 4)", "RS_INIT(1, 4)"},
      {"  Rs_Init ( 1 ,4 )  ", "RS_INIT(1, 4)"},
      {"RS_COUNT()", "RS_COUNT()"},
      {"rs_count( )", "RS_COUNT()"},
      {R"(CHECKSUM("a\x00b") // the zero ends the text)", R"(CHECKSUM("a\x00b"))"},
      {"f(NIL, .t., 0d20240101, -2.5)", "F(NIL, .T., 0d20240101, -2.5)"},
      {"wait 5", "wait 5"},
      {"WAIT 0", "wait 0"},
      {R"(peer "\x13")", R"(peer "\x13")"},
      {R"(Peer AFTER 3 "ok")", R"(peer after 3 "ok")"},
      {"line", "line"},
      {"LINE   // what went out", "line"},
      {"line// what went out", "line"},
      {"wait 5// c", "wait 5"},
      {"TIMEOUT(5)// c", "TIMEOUT(5)"},
      {R"(peer after 1 "x"// c)", R"(peer after 1 "x")"},
      {R"(CHECKSUM("a//b")// c)", R"(CHECKSUM("a//b"))"},
      {"", ""},
      {"   \t", ""},
      {"// a comment", ""},
      {"   // an indented comment", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(script::format_statement(script::parse_statement(c.text)), c.canonical);
  }
  // Looks into the parsed call itself, since equal canonical text would not show how the argument
  // is stored. std::get throws if the statement is of another kind.
  const auto call = std::get<script::Call>(script::parse_statement(R"(rs_send("a\x00bc"))"));
  EXPECT_EQ(call.name, "RS_SEND");
  // Fatal on a mismatch, because the next line indexes the first argument.
  ASSERT_EQ(call.arguments.size(), 1u);
  // Four bytes: a, the zero, b and c. A length of 1 would mean that the text had been cut at its
  // zero byte.
  EXPECT_EQ(call.arguments[0].as_character().size(), 4u);
}

// Several rows pin down where an argument ends. In F(a(1, ",)"), 3) the comma and parenthesis
// inside the quotes, and those of the nested pair, do not end it, so the message names a(1, ",)")
// whole. Bytes that cannot be printed, such as the three before RS_INIT, appear in the message as
// \x escapes.
TEST(ScriptStatement, RejectsWhatDoesNotParseSayingWhy) {
  const ErrorCase cases[] = {
      {"RS_INIT(1, 4", "expected , or ) after an argument of RS_INIT"},
      {"RS_INIT(1 4)", "expected , or ) after an argument of RS_INIT, not 4)"},
      {"F(1,,2)", "missing argument"},
      {"F(1, )", "missing argument"},
      {"F(,1)", "missing argument"},
      {"F(abc)", "bad argument abc"},
      {"RS_INIT((1), 4)", "bad argument (1): expected a number"},
      {"F(a(1, \",)\"), 3)", "bad argument a(1, \",)\"): expected"},
      {R"(F("a"b))", "bad argument \"a\"b: expected"},
      {"F(1(2))", "bad argument 1(2): expected"},
      {"F(.T.// c)", "expected , or ) after an argument of F, not // c)"},
      {"RS_INIT 1", "unknown statement RS_INIT"},
      {"123", "expected a statement (NAME(...), wait N, peer \"bytes\" or line), not 123"},
      {"\xEF\xBB\xBFRS_INIT(1, 4)",
       "expected a statement (NAME(...), wait N, peer \"bytes\" or line), not "
       "\\xEF\\xBB\\xBFRS_INIT(1, 4)"},
      {"wait", "wait needs a whole number of ticks"},
      {"wait -1", "wait needs a whole number of ticks from 0 to 1000000, not -1"},
      {"wait 1000001", "not 1000001"},
      {"wait 2.5", "not 2.5"},
      {"peer", "expected a string in double quotes"},
      {"peer 12", "expected a string in double quotes, not 12"},
      {"peer abc", "expected peer \"bytes\" or peer after N \"bytes\", not peer abc"},
      {R"(peer later 2 "x")", "not peer later"},
      {R"(peer after "x")", "peer after needs a whole number of ticks"},
      {"line 2", "unexpected text after the statement: 2"},
      {"RS_COUNT() RS_POLL()", "unexpected text after the statement: RS_POLL()"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      script::parse_statement(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const script::ParseError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
  }
}

// Whole scripts run in-process, each on a freshly loaded program.
class ScriptRun : public testing::Test {
 protected:
  // Destroys the old runner before emptying the streams and building the next. Assigning the new
  // one straight away would have both alive for a moment, and anything written on destruction
  // would land in the new run's output. The returned reference holds until the runner is next
  // replaced.
  tool::Runner& start(pc::MachineOptions machine = {}) {
    runner.reset();
    out.str("");
    err.str("");
    tool::Options options;
    options.script_name = "t.script";
    options.machine = machine;
    runner = std::make_unique<tool::Runner>(options, out, err);
    return *runner;
  }
  // Needs a runner, from start() or set by the test itself; the pointer is null until then.
  // Returns the exit status.
  int run(const std::string& text) {
    std::istringstream in(text);
    return runner->run(in);
  }
  // Runs `text` on a freshly loaded program: what it printed, what it said, its status.
  void expect_run(const std::string& text, const std::string& results, const std::string& errors, int status,
                  pc::MachineOptions machine = {}) {
    start(machine);
    // Must come before the two stream checks, which read what this run wrote. None of the three is
    // fatal, so a wrong status still shows the output and the errors.
    EXPECT_EQ(run(text), status);
    EXPECT_EQ(out.str(), results);
    EXPECT_EQ(err.str(), errors);
  }

  // Declared before the runner, which is handed both streams: members are destroyed in reverse
  // order, so the runner goes first.
  std::ostringstream out, err;
  std::unique_ptr<tool::Runner> runner;
};

// A script with the results, errors and exit status it must give. The test of the clock's end
// stores just the start of the error text in err and appends the shared rest.
struct RunCase {
  const char* script;
  const char* out;
  const char* err;
  int status;
};

TEST_F(ScriptRun, AnErrorStopsTheScriptWithItsLineAndStatus) {
  const RunCase cases[] = {
      {"CHECKSUM(\"abc\")\nRS_POLL(1\nRS_COUNT()\n", "CHECKSUM(\"abc\") -> \"9F\"\n",
       "t.script:2: expected , or ) after an argument of RS_POLL\n", tool::kExitScript},
      {"// open nothing\n\nrs_open(1, 4)\nRS_COUNT()\n", "", "t.script:3: unknown procedure RS_OPEN\n",
       tool::kExitScript},
      {"RS_COUNT()\r\nTIMEOUT(0d2024)\r\nRS_COUNT()\r\n", "RS_COUNT() -> 0\n",
       "t.script:2: bad date 0d2024: expected 0dYYYYMMDD\n", tool::kExitScript},
      {"wait 1\nRS_POLL()\nline\n", "RS_POLL() -> -1\nline -> \"\"\n", "", tool::kExitOk},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.script);
    expect_run(c.script, c.out, c.err, c.status);
  }
}

// A line of the bound is a line, whether a newline, a CRLF or the script ends it; one byte more is
// an error at its line.
TEST_F(ScriptRun, ALineLongerThanTheBoundIsAnErrorAtItsLine) {
  // Spaces make a blank statement, so a line of exactly the bound runs and prints nothing. In the
  // rows below, a carriage return before a newline or at the script's end is not counted, while
  // one followed by x is ordinary text and takes the line over the bound.
  const std::string longest(script::kMostLineBytes, ' ');
  const struct {
    std::string script;
    const char* out;
    const char* err;
    int status;
  } cases[] = {
      {"RS_COUNT()\n" + longest + "\nRS_POLL()\n" + longest, "RS_COUNT() -> 0\nRS_POLL() -> -1\n", "",
       tool::kExitOk},
      {longest + "\r\nRS_POLL()\r\n" + longest + "\r", "RS_POLL() -> -1\n", "", tool::kExitOk},
      {"RS_COUNT()\n" + longest + "x\nRS_POLL()\n", "RS_COUNT() -> 0\n",
       "t.script:2: the line is longer than 16,777,216 bytes\n", tool::kExitScript},
      {"RS_COUNT()\n" + longest + "\rx\n", "RS_COUNT() -> 0\n",
       "t.script:2: the line is longer than 16,777,216 bytes\n", tool::kExitScript},
  };
  for (const auto& c : cases) {
    // Names the row by its expected error, as the script itself would put more than 16 million
    // bytes into a failure message.
    SCOPED_TRACE(c.err);
    expect_run(c.script, c.out, c.err, c.status);
  }
}

// A stream buffer without memory: it gives `text`, then fails to read or write a byte more.
class NoMemory : public std::streambuf {
 public:
  // The read area points into text_, so it is set after the move and text_ must not change
  // afterwards. No write area is set, which sends the first byte written straight to overflow().
  explicit NoMemory(std::string text = {}) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Called once the text is used up, or at the first read if it was empty.
  int_type underflow() override { throw std::bad_alloc(); }
  int_type overflow(int_type) override { throw std::bad_alloc(); }

 private:
  std::string text_;
};

TEST_F(ScriptRun, RunningOutOfMemoryIsAFailureOfTheHost) {
  start();
  NoMemory script_memory("RS_COUNT()\n");
  std::istream script(&script_memory);
  EXPECT_EQ(runner->run(script), tool::kExitHost);
  EXPECT_EQ(out.str(), "RS_COUNT() -> 0\n");
  EXPECT_EQ(err.str(), "t.script:2: out of memory\n");

  runner.reset();
  err.str("");
  // The second half lets the script be read normally and fails the output instead. The runner is
  // built by hand because start() ties it to the fixture's own stream.
  NoMemory output_memory;
  std::ostream results(&output_memory);
  tool::Options options;
  options.script_name = "t.script";
  runner = std::make_unique<tool::Runner>(options, results, err);
  EXPECT_EQ(run("RS_COUNT()\nRS_POLL()\n"), tool::kExitHost);
  EXPECT_EQ(err.str(), "t.script:1: out of memory\n");
  // The runner is a fixture member and would outlive the local stream and buffer it was given, so
  // it is destroyed while they still exist.
  runner.reset();
}

TEST_F(ScriptRun, AMachineFaultStopsTheScriptWithStatusThree) {
  // Nothing lives where the tick vector points: the link's tick handler chains to 0000:0000.
  start().machine().set_vector(0x1C, pc::FarPtr{});
  EXPECT_EQ(run("RS_INIT(1, 4)\nwait 1\nRS_COUNT()\n"), tool::kExitFault);
  EXPECT_EQ(out.str(), "RS_INIT(1, 4) -> NIL\n");
  EXPECT_EQ(err.str(), "t.script:2: CPU fault: far call to 0000:0000, where no code lives\n");
}

// The timer's third tick comes half a tick before the clock's end: a wait, or a procedure waiting
// out its time-out, that would take the machine past it stops the run there.
TEST_F(ScriptRun, TheEndOfTheMachinesClockStopsTheScriptWithStatusThree) {
  const RunCase cases[] = {
      {"RS_COUNT()\nwait 3\nRS_COUNT()\nwait 1000000\nRS_COUNT()\n", "RS_COUNT() -> 0\nRS_COUNT() -> 0\n",
       "t.script:4: ", tool::kExitFault},
      {"wait 2\npeer after 1000000 \"x\"\nwait 1\nline\nwait 1\n", "line -> \"\"\n",
       "t.script:5: ", tool::kExitFault},
      {"RS_INIT(1, 4)\nTIMEOUT(-1)\nRS_RECV()\nRS_COUNT()\n", "RS_INIT(1, 4) -> NIL\nTIMEOUT(-1) -> NIL\n",
       "t.script:3: ", tool::kExitFault},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.script);
    expect_run(c.script, c.out,
               std::string(c.err) +
                   "the machine's clock has come to its end, after 4.2 years of machine time: the run cannot "
                   "go on\n",
               c.status, {.first_tick = pc::kEndOfTime - 2 * pc::kTickPeriod - pc::kTickPeriod / 2});
    // The runner is still alive after expect_run, so the machine can be asked whether it stopped
    // at or before the end.
    EXPECT_LE(runner->machine().now(), pc::kEndOfTime);
  }
}

}  // namespace
