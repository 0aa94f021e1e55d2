// The run time's side of a native call: parameters through _parni and _parc, the one result
// through _retc, _retni, _retl or _ret, and procedures found by name in the symbol table.
#include "platform/extend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "support/link_fixture.h"

namespace {

using test::D;
using test::L;
using test::N;
using test::NIL;
using test::S;
using ::testing::HasSubstr;

// What the procedure under test saw, and what it is told to post.
std::int16_t g_parni = 0;
// No value stands for the null pointer _parc gives when there is no text, which the cases must
// tell apart from an empty string.
std::optional<std::string> g_parc;
// Carries a case's value into the posting lambdas, which capture nothing. Set it before each call.
std::int16_t g_argument = 0;

void take_parni() {
  g_parni = rt::_parni(1);
  // A procedure must post exactly one result or the call throws, so the recorders post NIL, and
  // parni_of and parc_of check for it.
  rt::_ret();
}

void take_parc() {
  const char* text = rt::_parc(1);
  // The text is copied while the procedure still runs, so the checks after the call do not depend
  // on the pointer. A null pointer must be caught first, since a std::string cannot be built from
  // one.
  g_parc = text == nullptr ? std::nullopt : std::optional<std::string>(text);
  rt::_ret();
}

// The result goes back as unsigned so that the table can list plain 16-bit patterns: a parameter
// of -1 reads as 65,535.
std::uint16_t parni_of(std::vector<rt::Item> parameters) {
  g_parni = 0x5A5A;  // a value no case expects, so that a silent no-op shows
  EXPECT_EQ(rt::call_procedure("TAKE_PARNI", take_parni, std::move(parameters)), NIL);
  return static_cast<std::uint16_t>(g_parni);
}

std::optional<std::string> parc_of(std::vector<rt::Item> parameters) {
  // The marker has to be text, because an empty optional is itself an expected outcome and would
  // hide a procedure that never ran.
  g_parc = "not called";
  EXPECT_EQ(rt::call_procedure("TAKE_PARC", take_parc, std::move(parameters)), NIL);
  return g_parc;
}

TEST(Parni, GivesTheLow16BitsOfANumbersIntegerPartAndZeroForAnythingElse) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // From 2^53 on, neighbouring doubles are 2 apart, so two53 + 2 is exact and its low 16 bits are
  // 2.
  const double two53 = std::ldexp(1.0, 53);
  // Lies outside the range of a 64-bit signed integer, where a plain cast of the double is
  // undefined. The low 16 bits are 6,144, and for the negated value 65,536 - 6,144 = 59,392.
  const double beyond_int64 = std::ldexp(1.0, 63) + 3 * 2048.0;  // 2^63 + 6,144, exact
  // The fraction is cut toward zero first, then the integer is taken modulo 65,536. So -2.9
  // becomes -2 and gives 65,534, -65,535.5 becomes -65,535 and gives 1, and 123,456,789 less 1,883
  // * 65,536 gives 52,501.
  const struct {
    std::vector<rt::Item> parameters;
    std::uint16_t expected;
  } cases[] = {
      {{N(-1)}, 65'535},
      {{N(-18)}, 65'518},
      {{N(65'536)}, 0},
      {{N(70'000)}, 4'464},
      {{N(18.9)}, 18},
      {{N(-0.5)}, 0},
      {{N(-2.9)}, 65'534},
      {{N(0)}, 0},
      {{N(-0.0)}, 0},
      {{N(18)}, 18},
      {{N(65'535)}, 65'535},
      {{N(65'535.99)}, 65'535},
      {{N(32'767)}, 32'767},
      {{N(32'768)}, 32'768},
      {{N(-32'768)}, 32'768},
      {{N(-65'535.5)}, 1},
      {{N(-65'536)}, 0},
      {{N(-65'537)}, 65'535},
      {{N(4'294'967'296.0 + 5)}, 5},
      {{N(123'456'789)}, 52'501},
      {{N(1e300)}, 0},
      {{N(-1e300)}, 0},
      {{N(9'007'199'254'740'993.0)}, 0},  // 2^53 + 1 is no double: it is 2^53
      {{N(two53 + 2)}, 2},
      {{N(-(two53 + 2))}, 65'534},
      {{N(beyond_int64)}, 6'144},
      {{N(-beyond_int64)}, 59'392},
      {{N(kMax)}, 0},
      {{N(-kMax)}, 0},
      {{N(kTiny)}, 0},
      {{N(-kTiny)}, 0},
      {{N(kInf)}, 0},
      {{N(-kInf)}, 0},
      {{N(kNaN)}, 0},
      {{N(-kNaN)}, 0},
      {{}, 0},
      {{NIL}, 0},
      {{S("18")}, 0},
      {{S("")}, 0},
      {{L(true)}, 0},
      {{L(false)}, 0},
      {{D(2024, 1, 18)}, 0},
  };
  for (const auto& c : cases) {
    const std::string shown = c.parameters.empty() ? "missing" : test::describe(c.parameters[0]);
    EXPECT_EQ(parni_of(c.parameters), c.expected) << shown;
  }
}

TEST(Parni, ReadsTheParameterItIsAskedFor) {
  // Static storage lets the lambda write here without a capture.
  static std::int16_t seen[4];
  const rt::Procedure take_all = [] {
    for (int n = 0; n < 4; ++n) seen[n] = rt::_parni(n);
    rt::_ret();
  };
  rt::call_procedure("TAKE_ALL", take_all, {N(4), N(-3), S("2")});
  EXPECT_EQ(seen[0], 0);  // there is no parameter 0
  EXPECT_EQ(seen[1], 4);
  EXPECT_EQ(seen[2], -3);
  // The third parameter is present but is text, and its digit is not converted.
  EXPECT_EQ(seen[3], 0);
}

TEST(Parc, GivesTheTextUpToItsFirstZeroByteOrNoText) {
  // Strings with a zero byte inside are built with an explicit length, since construction from the
  // bare literal would stop at that byte and the case would test nothing.
  const struct {
    std::vector<rt::Item> parameters;
    std::optional<std::string> expected;
  } cases[] = {
      {{S("ABC")}, "ABC"},
      {{S(std::string("AB\0CD", 5))}, "AB"},
      {{S(std::string("\0CD", 3))}, ""},
      {{S("")}, ""},
      {{S("\x1B"
          "P1#e\xFF")},
       "\x1B"
       "P1#e\xFF"},
      {{}, std::nullopt},
      {{NIL}, std::nullopt},
      {{N(65)}, std::nullopt},
      {{L(true)}, std::nullopt},
      {{D(2024, 1, 18)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.parameters.empty() ? "missing" : test::describe(c.parameters[0]);
    EXPECT_EQ(parc_of(c.parameters), c.expected) << shown;
  }
}

TEST(Retc, PostsACopyUpToTheFirstZeroByte) {
  static char buffer[] = "9F\0XY";
  const rt::Procedure post_buffer = [] {
    rt::_retc(buffer);
    buffer[0] = '0';  // the result is a copy: later changes to the buffer do not reach it
  };
  EXPECT_EQ(rt::call_procedure("POST_BUFFER", post_buffer, {}), S("9F"));
  // Depends on the call before it, which left '0' in the first place of the buffer after posting
  // "9F".
  EXPECT_EQ(rt::call_procedure("POST_BUFFER", post_buffer, {}), S("0F"));
  EXPECT_EQ(rt::call_procedure("POST_EMPTY", [] { rt::_retc(""); }, {}), S(""));
}

TEST(Retni, PostsTheIntegerSignExtended) {
  const rt::Procedure post_argument = [] { rt::_retni(g_argument); };
  const struct {
    std::int16_t value;
    double expected;
  } cases[] = {
      {0, 0},
      {255, 255},
      {4'095, 4'095},
      {32'767, 32'767},
      {static_cast<std::int16_t>(0xFFFF), -1},
      {-32'768, -32'768},
  };
  for (const auto& c : cases) {
    g_argument = c.value;
    EXPECT_EQ(rt::call_procedure("POST_ARGUMENT", post_argument, {}), N(c.expected)) << c.value;
  }
}

TEST(Retl, PostsTrueForAnyNonZeroValue) {
  const rt::Procedure post_argument = [] { rt::_retl(g_argument); };
  // 0x100 and -32,768 have a zero low byte, so a test of that byte alone would wrongly give false.
  const struct {
    std::int16_t value;
    bool expected;
  } cases[] = {{0, false}, {1, true}, {-1, true}, {0x100, true}, {-32'768, true}};
  for (const auto& c : cases) {
    g_argument = c.value;
    EXPECT_EQ(rt::call_procedure("POST_ARGUMENT", post_argument, {}), L(c.expected)) << c.value;
  }
}

TEST(Ret, PostsNil) {
  EXPECT_EQ(rt::call_procedure("POST_NIL", [] { rt::_ret(); }, {}), NIL);
}

TEST(ResultCount, AProcedureMustPostExactlyOneResult) {
  // The number of posts is what counts, not their values: a second NIL changes nothing in the
  // result and still breaks the rule.
  const struct {
    const char* name;
    rt::Procedure procedure;
  } cases[] = {
      {"POSTS_NOTHING", [] {}},
      {"POSTS_TWO_NILS",
       [] {
         rt::_ret();
         rt::_ret();
       }},
      {"POSTS_NUMBER_AND_LOGICAL",
       [] {
         rt::_retni(1);
         rt::_retl(1);
       }},
      {"POSTS_TEXT_TWICE",
       [] {
         rt::_retc("A");
         rt::_retc("B");
       }},
  };
  for (const auto& c : cases) {
    try {
      rt::call_procedure(c.name, c.procedure, {});
      // Reached only when the call did not throw.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const rt::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.name));
    }
  }
}

TEST(ResultCount, ExtendCallsOutsideAProcedureAreErrors) {
  // These run straight from the test body, with no call_procedure under way to supply parameters
  // or take a result.
  EXPECT_THROW(rt::_parni(1), rt::Error);
  EXPECT_THROW(rt::_parc(1), rt::Error);
  EXPECT_THROW(rt::_ret(), rt::Error);
}

TEST(SymbolTable, FindsAndCallsProceduresByNameInAnyCase) {
  rt::SymbolTable table;
  // Reads and posts in one go, so -7 must survive both the narrowing to 16 bits and the sign
  // extension back.
  const rt::Procedure echo = [] { rt::_retni(rt::_parni(1)); };
  table.add("Rs_Echo", echo);
  EXPECT_EQ(table.names(), std::vector<std::string>{"RS_ECHO"});
  for (const char* name : {"RS_ECHO", "rs_echo", "rS_eChO"}) {
    EXPECT_EQ(table.find(name), echo) << name;
    EXPECT_EQ(table.call(name, {N(-7)}), N(-7)) << name;
  }
}

TEST(SymbolTable, AnUnknownNameIsAnError) {
  rt::SymbolTable table;
  table.add("RS_ECHO", [] { rt::_ret(); });
  // A mere beginning of a stored name is no match. Looking up an unknown name gives null, while
  // calling one throws.
  EXPECT_EQ(table.find("RS_ECH"), nullptr);
  try {
    table.call("rs_nowhere");
    ADD_FAILURE() << "an unknown procedure was called";
  } catch (const rt::Error& e) {
    // The name was passed in lower case, and the message must show it in upper case.
    EXPECT_THAT(e.what(), HasSubstr("RS_NOWHERE"));
  }
}

TEST(SymbolTable, AProcedureThatBreaksTheRuleFailsThroughTheTableToo) {
  rt::SymbolTable table;
  table.add("SILENT", [] {});
  EXPECT_THROW(table.call("silent"), rt::Error);
}

}  // namespace
