#include "platform/extend.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

namespace {
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kFrameStartLetter = 'P';  // ESC 'P' starts a frame; the pair is not summed
constexpr std::uint8_t kCheckStart = 0xFF;
constexpr std::uint8_t kLowNibble = 0x0F;
constexpr int kNibbleBits = 4;
constexpr int kDigitsToLetters = 'A' - '9' - 1;  // the 7 characters between '9' and 'A'
}  // namespace

char RS_HEXDIGIT(std::uint8_t value) {
  const int digit = value + '0';
  return static_cast<char>(digit > '9' ? digit + kDigitsToLetters : digit);
}

// CHECKSUM(frame): the fiscal printer's check code, the XOR of the frame's bytes started from
// 0xFF, as two upper-case hex digits, high first. A leading ESC 'P' is not summed. A parameter
// that is no character string sums as the empty text: the caller still gets two digits.
void CHECKSUM() {
  const char* text = rt::_parc(1);
  const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  if (p[0] == kEsc && p[1] == kFrameStartLetter) p += 2;
  std::uint8_t check = kCheckStart;
  for (; *p != 0; ++p) check ^= *p;
  checksum_text[0] = RS_HEXDIGIT(check >> kNibbleBits);
  checksum_text[1] = RS_HEXDIGIT(check & kLowNibble);
  checksum_text[2] = 0;
  rt::_retc(checksum_text);
}

}  // namespace seriallink
