#include "tools/script.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "platform/text.h"

namespace script {

namespace {

constexpr std::string_view kExpectedArgument =
    "expected a number, a string, NIL, .T., .F. or a date 0dYYYYMMDD";
// How much of a bad escape a message quotes: a \x escape's four characters, or a backslash and
// the byte after it.
constexpr std::size_t kHexEscapeLength = 4;
constexpr std::size_t kOtherEscapeLength = 2;
constexpr std::string_view kStatements = "NAME(...), wait N, peer \"bytes\" or line";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because isalpha is undefined for a negative char, which a byte above 0x7F can
// be.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Gives -1 for a character that is no hex digit; 'B' gives 'b' - 'a' + 10 = 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// 2000 is a leap year, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; date() tests that before it calls here.
int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool same_word(std::string_view a, std::string_view b) { return rt::upper(a) == rt::upper(b); }

// A cursor over one statement's text.
class Reader {
 public:
  // Keeps a view and no copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return text_.substr(pos_); }
  bool at_comment() const { return starts_comment(pos_); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  std::string_view name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The text up to the next blank, comma, parenthesis or comment: what a bad literal is called in
  // messages.
  std::string_view word() const {
    std::size_t end = pos_;
    while (end < text_.size() && !is_blank(text_[end]) && text_[end] != ',' && text_[end] != ')' &&
           text_[end] != '(' && !starts_comment(end))
      ++end;
    return text_.substr(pos_, end - pos_);
  }

  // The argument that starts at `start`, up to the comma or parenthesis that ends it outside
  // parentheses and strings, or a comment: what a bad argument is called in messages.
  std::string_view argument(std::size_t start) const {
    int depth = 0;
    std::size_t end = start;
    for (; end < text_.size() && !starts_comment(end); ++end) {
      const char c = text_[end];
      if (c == '"') {
        while (++end < text_.size() && text_[end] != '"')
          if (text_[end] == '\\') ++end;
        if (end >= text_.size()) break;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' || c == ',') {
        if (depth == 0) break;
        if (c == ')') --depth;
      }
    }
    end = std::min(end, text_.size());
    while (end > start && is_blank(text_[end - 1])) --end;
    return text_.substr(start, end - start);
  }

  // After a literal: it must end here.
  bool at_delimiter() const {
    return at_end() || is_blank(peek()) || peek() == ',' || peek() == ')' || at_comment();
  }

  rt::Item literal() {
    const char c = peek();
    if (c == '"') return rt::Item::character(string());
    if (c == '-' || is_digit(c)) return number_or_date();
    const std::string_view w = word();
    if (same_word(w, ".T.") || same_word(w, ".F.")) {
      pos_ += w.size();
      return rt::Item::logical(same_word(w, ".T."));
    }
    if (same_word(w, "NIL")) {
      pos_ += w.size();
      return rt::Item::nil();
    }
    const std::string_view argument_text = argument(pos_);
    if (argument_text.empty())
      throw ParseError(std::string("missing argument: ") + std::string(kExpectedArgument));
    throw bad_argument(argument_text);
  }

  static ParseError bad_argument(std::string_view text) {
    return ParseError("bad argument " + excerpt(text) + ": " + std::string(kExpectedArgument));
  }

  std::string string() {
    const std::size_t start = pos_;
    if (!take('"'))
      throw ParseError("expected a string in double quotes" + (at_end() ? "" : ", not " + excerpt(rest())));
    const auto unterminated = [&] {
      return ParseError("unterminated string " + excerpt(text_.substr(start)));
    };
    std::string bytes;
    for (;;) {
      if (at_end()) throw unterminated();
      const char c = text_[pos_++];
      if (c == '"') return bytes;
      if (c != '\\') {
        bytes += c;
        continue;
      }
      const std::size_t escape = pos_ - 1;
      if (at_end()) throw unterminated();
      const char e = text_[pos_++];
      if (e == '\\' || e == '"') {
        bytes += e;
      } else if (e == 'x' || e == 'X') {
        const int high = pos_ < text_.size() ? hex_value(text_[pos_]) : -1;
        const int low = pos_ + 1 < text_.size() ? hex_value(text_[pos_ + 1]) : -1;
        if (high < 0 || low < 0)
          throw ParseError("bad escape in a string: " + excerpt(text_.substr(escape, kHexEscapeLength)) +
                           " (\\x needs two hex digits)");
        bytes += static_cast<char>(high * 16 + low);
        pos_ += 2;
      } else {
        throw ParseError("bad escape in a string: " + excerpt(text_.substr(escape, kOtherEscapeLength)) +
                         " (only \\xHH, \\\\ and \\\")");
      }
    }
  }

  std::uint64_t count(std::string_view what) {
    const std::string_view w = word();
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (w.empty() || error != std::errc{} || end != w.data() + w.size() || n > kMostTicks)
      throw ParseError(std::string(what) + " needs a whole number of ticks from 0 to " +
                       std::to_string(kMostTicks) + (w.empty() ? "" : ", not " + excerpt(w)));
    pos_ += w.size();
    return n;
  }

 private:
  bool starts_comment(std::size_t at) const { return text_.substr(at, 2) == "//"; }

  rt::Item number_or_date() {
    const std::string_view w = word();
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'd' || w[1] == 'D')) return date(w);
    // -?digits(.digits)?
    std::size_t i = w.size() > 0 && w[0] == '-' ? 1 : 0;
    const std::size_t int_start = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    bool ok = i > int_start;
    if (ok && i < w.size() && w[i] == '.') {
      const std::size_t frac_start = ++i;
      while (i < w.size() && is_digit(w[i])) ++i;
      ok = i > frac_start;
    }
    double v = 0;
    if (ok && i == w.size()) {
      const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), v);
      if (error == std::errc::result_out_of_range) throw ParseError("number out of range: " + excerpt(w));
      ok = error == std::errc{} && end == w.data() + w.size();
    } else {
      ok = false;
    }
    if (!ok) throw ParseError("bad number " + excerpt(w));
    pos_ += w.size();
    return rt::Item::number(v);
  }

  rt::Item date(std::string_view w) {
    const std::string_view digits = w.substr(2);
    bool ok = digits.size() == 8;
    for (const char c : digits) ok = ok && is_digit(c);
    rt::Date d;
    if (ok) {
      auto field = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t k = at; k < at + n; ++k) v = v * 10 + (digits[k] - '0');
        return v;
      };
      d = {field(0, 4), field(4, 2), field(6, 2)};
      // 0d00000000 is the empty date; any other must be a day of the calendar.
      const bool empty = d == rt::Date{};
      ok = empty || (d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month));
    }
    if (!ok) throw ParseError("bad date " + excerpt(w) + ": expected 0dYYYYMMDD");
    pos_ += w.size();
    return rt::Item::date(d);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Statement call(Reader& r, std::string_view name) {
  Call c{rt::upper(name), {}};
  r.take('(');
  r.skip_blanks();
  if (r.take(')')) return c;
  for (;;) {
    r.skip_blanks();
    const std::size_t start = r.position();
    c.arguments.push_back(r.literal());
    if (!r.at_delimiter()) throw Reader::bad_argument(r.argument(start));
    r.skip_blanks();
    if (r.take(')')) return c;
    if (!r.take(','))
      throw ParseError("expected , or ) after an argument of " + excerpt(c.name) +
                       (r.at_end() ? "" : ", not " + excerpt(r.rest())));
  }
}

}  // namespace

Statement parse_statement(std::string_view text) {
  Reader r(text);
  r.skip_blanks();
  if (r.at_end() || r.at_comment()) return Blank{};
  if (!is_name_start(r.peek()))
    throw ParseError("expected a statement (" + std::string(kStatements) + "), not " + excerpt(r.rest()));
  const std::string_view name = r.name();
  r.skip_blanks();
  Statement s;
  if (r.peek() == '(') {
    s = call(r, name);
  } else if (same_word(name, "wait")) {
    s = Wait{r.count("wait")};
  } else if (same_word(name, "peer")) {
    Peer p;
    if (is_name_start(r.peek())) {
      const std::string_view word = r.name();
      if (!same_word(word, "after"))
        throw ParseError("expected peer \"bytes\" or peer after N \"bytes\", not peer " + excerpt(word));
      r.skip_blanks();
      p.after_ticks = r.count("peer after");
      r.skip_blanks();
    }
    p.bytes = r.string();
    s = std::move(p);
  } else if (same_word(name, "line")) {
    s = Line{};
  } else {
    throw ParseError("unknown statement " + excerpt(name) + ": expected " + std::string(kStatements));
  }
  r.skip_blanks();
  if (!r.at_end() && !r.at_comment())
    throw ParseError("unexpected text after the statement: " + excerpt(r.rest()));
  return s;
}

rt::Item parse_literal(std::string_view text) {
  Reader r(text);
  r.skip_blanks();
  rt::Item item = r.literal();
  r.skip_blanks();
  if (!r.at_end()) throw ParseError("unexpected text after the literal: " + excerpt(r.rest()));
  return item;
}

std::string format_bytes(std::string_view bytes) { return '"' + pc::escape_bytes(bytes, "\"\\") + '"'; }

std::string excerpt(std::string_view text) { return pc::printable(text, kMostQuoted); }

std::string format_item(const rt::Item& item) {
  if (item.is_nil()) return "NIL";
  if (item.is_logical()) return item.as_logical() ? ".T." : ".F.";
  if (item.is_character()) return format_bytes(item.as_character());
  if (item.is_date()) {
    const rt::Date d = item.as_date();
    char text[24];
    // Padding with zeros keeps the eight digits that date() asks for, so the empty date prints as
    // 0d00000000.
    std::snprintf(text, sizeof text, "0d%04d%02d%02d", d.year, d.month, d.day);
    return text;
  }
  // The shortest digits that read back as the same number, never in exponent form.
  char text[400];
  // The largest double has 309 digits before the point, which is why the buffer is this big. A
  // whole value prints without a point: 65.0 gives 65.
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, item.as_number(), std::chars_format::fixed);
  return error == std::errc{} ? std::string(text, end) : "0";
}

// Rebuilt from the parsed values and not copied from the script, so checksum( "a" ) prints as
// CHECKSUM("a").
std::string format_call(const Call& call) {
  std::string out = call.name + "(";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_item(call.arguments[i]);
  }
  return out + ")";
}

std::string format_statement(const Statement& statement) {
  // One overload for each kind of statement; std::visit does not compile if a kind is left without
  // one.
  struct Visitor {
    std::string operator()(const Blank&) const { return ""; }
    std::string operator()(const Call& c) const { return format_call(c); }
    std::string operator()(const Wait& w) const { return "wait " + std::to_string(w.ticks); }
    std::string operator()(const Peer& p) const {
      // A delay of 0 is the same as none, so peer after 0 "A" prints as peer "A".
      return p.after_ticks == 0 ? "peer " + format_bytes(p.bytes)
                                : "peer after " + std::to_string(p.after_ticks) + " " + format_bytes(p.bytes);
    }
    std::string operator()(const Line&) const { return "line"; }
  };
  return std::visit(Visitor{}, statement);
}

}  // namespace script
