// The script language of seriallink-run: one statement a line.
//
//   NAME(arg, ...)        a call of a procedure by name, in any case; NAME() without arguments
//   wait N                N timer ticks pass while no procedure runs
//   peer "bytes"          the far end sends these bytes now, back to back at the line's rate
//   peer after N "bytes"  the same, the first start bit N tick periods from now
//   line                  shows the bytes the far end has received since the last `line`
//
// Blank lines and lines whose first non-blank characters are `//` are skipped; a `//` after a
// complete statement starts a comment too, a blank before it or not (`wait 5// why`); in a string
// it is text. Keywords (`wait`, `peer`, `after`, `line`, `NIL`) are taken in any case.
//
// Literals, for arguments and results alike:
//   4  -1  18.9  70000    numbers: an optional minus, digits, an optional fraction
//   "a\x00bc"             character strings: \xHH (two hex digits) is that byte, \\ and \" are
//                         the backslash and the quote; every other byte stands for itself
//   NIL  .T.  .F.         NIL and the logicals
//   0d20240131            dates, 0dYYYYMMDD
// Written out, a string escapes every byte below 0x20, from 0x7F up, and the quote and the
// backslash: \" and \\ for those two, \xHH with upper-case digits for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime.h"

namespace script {

struct Blank {};

struct Call {
  std::string name;  // upper case
  std::vector<rt::Item> arguments;
};

struct Wait {
  std::uint64_t ticks = 0;
};

struct Peer {
  std::uint64_t after_ticks = 0;  // 0: now
  std::string bytes;
};

struct Line {};

using Statement = std::variant<Blank, Call, Wait, Peer, Line>;

inline constexpr std::uint64_t kMostTicks = 1'000'000;  // about 15 hours of machine time

// The longest line of a script, its newline not counted: room for the longest text a send can
// hand out within TIMEOUT(-1) (about 3.5 MB at 960 characters a second), even written in \xHH.
inline constexpr std::size_t kMostLineBytes = 16 * 1024 * 1024;

// What is wrong with a statement, in words for a message after "SCRIPT:LINE: ".
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Statement parse_statement(std::string_view text);

// One literal on its own, as an argument is written.
rt::Item parse_literal(std::string_view text);

// Script text as a message quotes it: bytes below 0x20 and from 0x7F up written \xHH and the
// backslash \\, as in a string literal, and cut to kMostQuoted characters with "..." behind.
inline constexpr std::size_t kMostQuoted = 40;
std::string excerpt(std::string_view text);

std::string format_item(const rt::Item& item);
std::string format_bytes(std::string_view bytes);  // a string literal, quotes included
std::string format_call(const Call& call);         // NAME(arg, ...)
std::string format_statement(const Statement& statement);

}  // namespace script
