#include "platform/code.h"
#include "platform/extend.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

// INT 1Ch, from the BIOS's timer interrupt at every tick, interrupts off: count the running
// time-out down to 0, then pass the tick on to the handler that was there before. The decrement
// is complete before that handler runs.
void RS_TICK_ISR() {
  const std::uint16_t left = link.timeout_counter.load();
  if (left != 0) link.timeout_counter.store(left - 1);
  pc::call_interrupt_handler(link.saved_tick_vector);
}

// TIMEOUT(ticks): the time-out of each later RS_SEND and RS_RECV. A time-out already running is
// left alone; the new value counts from the next send or read.
void TIMEOUT() {
  link.timeout_ticks = static_cast<std::uint16_t>(rt::_parni(1));
  rt::_ret();
}

}  // namespace seriallink
