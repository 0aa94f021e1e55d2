#include "platform/io.h"
#include "seriallink/hardware.h"
#include "seriallink/link_state.h"

namespace seriallink {

// The COM port's receive interrupt: one byte per interrupt. XOFF and XON switch the permission to
// send; every other byte, NUL included, goes into the ring. The byte is in its slot before
// rx_head moves past it, so a reader that sees the new rx_head finds the byte there.
//
// When 4,095 bytes already wait, the byte is dropped, as the UART itself drops one on overrun:
// storing it would bring rx_head round onto rx_tail and make all 4,095 read as none.
void RS_RX_ISR() {
  const std::uint8_t byte = pc::inb(link.port_base + hw::kReceiverBuffer);
  if (byte == hw::kXoff) {
    link.send_permitted.store(0);
  } else if (byte == hw::kXon) {
    link.send_permitted.store(1);
  } else {
    const std::uint16_t head = link.rx_head.load();
    const std::uint16_t next = (head + 1) & kRingMask;
    if (next != link.rx_tail.load()) {
      link.rx_ring[head].store(byte);
      link.rx_head.store(next);
    }
  }
  pc::outb(hw::kPicCommand, hw::kEndOfInterrupt);
}

}  // namespace seriallink
