#include "platform/extend.h"
#include "platform/io.h"
#include "seriallink/hardware.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

// One byte: wait while the printer holds XOFF, then for an empty transmitter, each wait giving up
// when the time-out has run out; then write the byte. Whether it was written the caller learns
// only from the counter.
void RS_PUTBYTE(std::uint8_t byte, std::uint16_t base) {
  for (;;) {
    if (link.timeout_counter.load() == 0) return;
    if (link.send_permitted.load() == 1) break;
  }
  for (;;) {
    if (link.timeout_counter.load() == 0) return;
    if (pc::inb(base + hw::kLineStatus) & hw::kLineStatusTransmitterEmpty) break;
  }
  pc::outb(base + hw::kTransmitterHolding, byte);
}

// RS_SEND(text): the text up to its first zero byte, within one time-out for the whole text.
// True when every byte was handed to the UART and the time-out was still running after the last;
// false as soon as it has run out. On a link that is not open, or without a text, nothing is
// sent and the result is false: no tick would count the time-out down, and port_base names no
// open port.
void RS_SEND() {
  const char* text = rt::_parc(1);
  if (text == nullptr || !link.link_open) {
    rt::_retl(0);
    return;
  }
  link.timeout_counter.store(link.timeout_ticks);
  const std::uint16_t base = link.port_base;
  std::int16_t in_time = 1;
  for (const char* p = text; *p != 0; ++p) {
    RS_PUTBYTE(static_cast<std::uint8_t>(*p), base);
    if (link.timeout_counter.load() == 0) {
      in_time = 0;
      break;
    }
  }
  rt::_retl(in_time);
}

}  // namespace seriallink
