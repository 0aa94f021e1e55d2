#include "platform/code.h"
#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/extend.h"
#include "platform/io.h"
#include "seriallink/hardware.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

namespace {

// Lets the UART settle after a register write. It reads no timer, so it lasts longer on a slower
// processor; the counter is volatile so that the compiler keeps every one of its 65,536 turns.
void settle() {
  volatile std::uint16_t turns = 0;
  do {
    turns = static_cast<std::uint16_t>(turns - 1);
  } while (turns != 0);
}

void write_and_settle(std::uint16_t port, std::uint8_t value) {
  pc::outb(port, value);
  settle();
}

// When the last RS_SEND returned, its last character may still wait in the holding register and
// the one before it be shifting out: the NUL written at the opening would overwrite the one, and
// new line settings would garble the other. So the opening first lets the transmitter send all
// it holds, waiting no longer than those two characters take at 9600 bit/s, whatever the port
// does: a transmitter that never empties does not hold the opening up.
void let_transmitter_finish(std::uint16_t base) {
  for (pc::TurnCount turns(hw::kMostDrainReads); turns.take();)
    if (pc::inb(base + hw::kLineStatus) & hw::kLineStatusAllSent) return;
}

}  // namespace

// 9600 bit/s, 8 data bits, no parity, 1 stop bit; DTR and RTS off, OUT2 on so that the UART's
// interrupt reaches the controller; of its interrupts only received data.
void RS_SETUP_UART(std::uint16_t base) {
  write_and_settle(base + hw::kLineControl, hw::kLineControlDivisorLatch);
  write_and_settle(base + hw::kDivisorLatchHigh, hw::kDivisor9600High);
  write_and_settle(base + hw::kDivisorLatchLow, hw::kDivisor9600Low);
  write_and_settle(base + hw::kLineControl, hw::kLineControl8N1);
  write_and_settle(base + hw::kModemControl, hw::kModemControlOut2);
  write_and_settle(base + hw::kInterruptEnable, hw::kInterruptReceivedData);
}

// Takes the IRQ's vector and the timer-tick vector, keeping what each held, then unmasks the IRQ
// at the controller. Each vector is saved before it is replaced, so the tick handler finds the
// handler to chain to from its first tick on, and the receive handler is in place before the
// line is let through.
void RS_HOOK(std::uint8_t irq) {
  const std::uint8_t line = irq & hw::kIrqLineBits;
  const std::uint8_t vector = hw::kFirstIrqVector + line;
  link.saved_irq_vector = dos::get_vector(vector);
  dos::set_vector(vector, pc::code_address(RS_RX_ISR, "RS_RX_ISR"));
  link.saved_tick_vector = dos::get_vector(hw::kTimerTickVector);
  dos::set_vector(hw::kTimerTickVector, pc::code_address(RS_TICK_ISR, "RS_TICK_ISR"));
  const std::uint8_t mask = pc::inb(hw::kPicMask);
  pc::outb(hw::kPicMask, static_cast<std::uint8_t>(mask & ~(1u << line)));
}

// RS_INIT(port, irq): opens COM1 to COM4 on the IRQ line the caller names.
//
// A port number outside 1 to 4 names no COM port, and an IRQ on the timer's line (IRQ 0, which
// is also what a missing IRQ parameter reads as) would take the BIOS's tick away, so that no
// time-out ever ran out: in both cases nothing is opened and the link stays as it was. Opening a
// link that is already open first closes it, so that the vectors it saved the first time are
// given back and not saved over with the link's own handlers.
void RS_INIT() {
  const std::int16_t port = rt::_parni(1);
  const auto irq = static_cast<std::uint8_t>(rt::_parni(2));
  if (port < 1 || port > 4 || (irq & hw::kIrqLineBits) == hw::kTimerIrqLine) {
    rt::_ret();
    return;
  }
  if (link.link_open) close_link();
  link.port_base = link.com_port_table[static_cast<std::size_t>(port - 1)];
  link.irq_number = irq;
  let_transmitter_finish(link.port_base);
  RS_SETUP_UART(link.port_base);
  RS_HOOK(link.irq_number);
  link.link_open = true;
  (void)pc::inb(link.port_base + hw::kReceiverBuffer);           // drop whatever the receiver holds
  pc::outb(link.port_base + hw::kTransmitterHolding, hw::kNul);  // straight out, no waiting
  rt::_ret();
}

}  // namespace seriallink
