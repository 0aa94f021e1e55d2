/*
 * Turns arbitrary bytes into printable ASCII through one shared per-byte escaper, either in full
 * or cut off at a length limit.
 */
#include "platform/text.h"

#include <cstdint>

namespace pc {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint8_t kFirstPrintable = 0x20, kDelete = 0x7F;

void append_escaped(std::string& out, char c, std::string_view backslashed) {
  const auto b = static_cast<std::uint8_t>(c);
  if (b < kFirstPrintable || b >= kDelete) {
    out += "\\x";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  } else {
    if (backslashed.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

}  // namespace

std::string escape_bytes(std::string_view bytes, std::string_view backslashed) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) append_escaped(out, c, backslashed);
  return out;
}

std::string printable(std::string_view text, std::size_t most) {
  std::string out;
  for (const char c : text) {
    // An escape that crosses the limit is dropped whole: with `most` 5, "ab" and a byte 01 would
    // make six characters, so the result is "ab...". The dots come on top of `most`.
    const std::size_t before = out.size();
    append_escaped(out, c, "\\");
    if (out.size() > most) {
      out.resize(before);
      return out + "...";
    }
  }
  return out;
}

}  // namespace pc
