#include "platform/dos.h"
#include "platform/extend.h"
#include "platform/io.h"
#include "seriallink/hardware.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

// The UART stops requesting interrupts before either handler is given back, and the IRQ's vector
// goes back before the tick vector. The vector given back is the one RS_HOOK took, from the low
// three bits of the IRQ. The mask bit and the line settings stay as RS_INIT left them.
void close_link() {
  pc::outb(link.port_base + hw::kInterruptEnable, hw::kInterruptsOff);
  dos::set_vector(hw::kFirstIrqVector + (link.irq_number & hw::kIrqLineBits), link.saved_irq_vector);
  dos::set_vector(hw::kTimerTickVector, link.saved_tick_vector);
  link.link_open = false;
}

// RS_DONE(): closes the link. On a link that is not open (never opened, or closed already) there
// is nothing to give back and nothing is touched.
void RS_DONE() {
  if (link.link_open) close_link();
  rt::_ret();
}

}  // namespace seriallink
