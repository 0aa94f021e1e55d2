#include "platform/extend.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

namespace {
constexpr unsigned char kEsc = 0x1B;
}

char RS_HEXDIGIT(std::uint8_t value) {
  const int digit = value + '0';
  return static_cast<char>(digit > '9' ? digit + 7 : digit);
}

// CHECKSUM(frame): the fiscal printer's check code, the XOR of the frame's bytes started from
// 0xFF, as two upper-case hex digits, high first. A leading ESC 'P' is not summed. A parameter
// that is no character string sums as the empty text: the caller still gets two digits.
void CHECKSUM() {
  const char* text = rt::_parc(1);
  const auto* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  if (p[0] == kEsc && p[1] == 'P') p += 2;
  std::uint8_t check = 0xFF;
  for (; *p != 0; ++p) check ^= *p;
  checksum_text[0] = RS_HEXDIGIT(check >> 4);
  checksum_text[1] = RS_HEXDIGIT(check & 0x0F);
  checksum_text[2] = 0;
  rt::_retc(checksum_text);
}

}  // namespace seriallink
