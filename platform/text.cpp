#include "platform/text.h"

#include <cstdint>

namespace pc {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint8_t kFirstPrintable = 0x20, kDelete = 0x7F;

}  // namespace

std::string escape_bytes(std::string_view bytes, std::string_view backslashed) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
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
  return out;
}

std::string printable(std::string_view text, std::size_t most) {
  if (text.size() <= most) return escape_bytes(text);
  return escape_bytes(text.substr(0, most)) + "...";
}

}  // namespace pc
