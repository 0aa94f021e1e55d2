/*
 * Emulates one serial port as registers and flags moved along by machine events. A data write
 * fills the holding register, a scheduled move passes it to the shift register, and the end of its
 * frame delivers the byte to the far end and pulls in the next. In the other direction, queued
 * bytes land one at a time in a single receive buffer. Status and interrupt state are computed
 * from the flags both paths set, so code that changes such a flag must then call update_interrupt.
 * Scheduled events hold a bare pointer to the port, which must outlive them.
 */
#include "platform/uart.h"

#include "platform/machine.h"

namespace pc {

unsigned LineSettings::stop_half_bits() const {
  if ((line_control & 0x04) == 0) return 2;
  return data_bits() == 5 ? 3 : 4;
}

double LineSettings::bits_per_second() const {
  return 115'200.0 / (divisor == 0 ? 65'536.0 : static_cast<double>(divisor));
}

Time LineSettings::bit_time() const { return (divisor == 0 ? 65'536 : Time{divisor}) * kBaudClock; }

Time LineSettings::frame_time() const {
  // Half bits keep 1.5 stop bits whole: 5 data bits without parity give 2 * (1 + 5) + 3 = 15, or
  // 7.5 bit times.
  const unsigned half_bits = 2 * (1 + data_bits() + (parity() ? 1 : 0)) + stop_half_bits();
  return static_cast<Time>(half_bits) * bit_time() / 2;
}

Uart::Uart(Machine& machine, int com, std::uint16_t base, int irq_line)
    : machine_(machine), com_(com), base_(base), irq_line_(irq_line) {}

void Uart::attach(FarEnd* far_end) {
  far_end_ = far_end;
  if (far_end_ != nullptr) {
    // The far end gets its port first, so that it can already use it in the two notices that
    // follow.
    far_end_->attached(*this);
    far_end_->settings_changed(settings());
    far_end_->modem_control_changed((mcr_ & uart::kMcrDtr) != 0, (mcr_ & uart::kMcrRts) != 0);
  }
}

std::uint8_t Uart::line_status() const {
  std::uint8_t lsr = 0;
  if (data_ready_) lsr |= uart::kLsrDataReady;
  if (overrun_) lsr |= uart::kLsrOverrun;
  // A stalled transmitter reports neither empty bit, even with both registers empty, so a polling
  // sender waits.
  if (!stalled_ && !thr_full_) lsr |= uart::kLsrThrEmpty;
  if (!stalled_ && !thr_full_ && !shifting_) lsr |= uart::kLsrTransmitterEmpty;
  return lsr;
}

bool Uart::pending() const {
  return ((ier_ & uart::kIerLineStatus) && overrun_) || ((ier_ & uart::kIerReceivedData) && data_ready_) ||
         ((ier_ & uart::kIerThrEmpty) && thre_interrupt_);
}

// On a PC the UART's interrupt output reaches the controller only through the OUT2 gate.
bool Uart::interrupt_output() const { return (mcr_ & uart::kMcrOut2) != 0 && pending(); }

// The COM number is the source, which keeps two ports on one IRQ apart. While any enabled source
// stays pending the output stays high and gives the controller no new edge.
void Uart::update_interrupt() { machine_.pic().set_input(irq_line_, com_, interrupt_output()); }

std::uint8_t Uart::read(std::uint16_t port, bool& changed) {
  changed = false;
  const bool dlab = (lcr_ & uart::kLcrDivisorLatch) != 0;
  switch (port - base_) {
    case uart::kData:
      if (dlab) return static_cast<std::uint8_t>(divisor_ & 0xFF);
      // With nothing new the buffer gives the last character again.
      changed = data_ready_;
      data_ready_ = false;
      update_interrupt();
      return rbr_;
    case uart::kInterruptEnable:
      return dlab ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case uart::kInterruptId: {
      // Same priority order as the hardware: a waiting transmitter interrupt is neither reported
      // nor cleared while an enabled overrun or received character stands before it.
      if ((ier_ & uart::kIerLineStatus) && overrun_) return uart::kIirLineStatus;
      if ((ier_ & uart::kIerReceivedData) && data_ready_) return uart::kIirReceivedData;
      if ((ier_ & uart::kIerThrEmpty) && thre_interrupt_) {
        thre_interrupt_ = false;  // reading the identification clears this source
        changed = true;
        update_interrupt();
        return uart::kIirThrEmpty;
      }
      return uart::kIirNone;
    }
    case uart::kLineControl:
      return lcr_;
    case uart::kModemControl:
      return mcr_;
    case uart::kLineStatus: {
      // Taken before the overrun flag is cleared, so the reader sees each overrun once.
      const std::uint8_t lsr = line_status();
      changed = overrun_;
      overrun_ = false;
      update_interrupt();
      return lsr;
    }
    case uart::kModemStatus:
      return 0x00;
    default:
      return scratch_;
  }
}

void Uart::write(std::uint16_t port, std::uint8_t value) {
  const bool dlab = (lcr_ & uart::kLcrDivisorLatch) != 0;
  const LineSettings before = settings();
  switch (port - base_) {
    case uart::kData:
      if (dlab) {
        // Each half takes effect at once. Going from 0x000C to 0x0180, low byte first, the far end
        // is told of 0x0080 and then of 0x0180.
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
        settings_touched(before);
        return;
      }
      thr_ = value;  // a character still waiting in the holding register is lost
      thr_full_ = true;
      thre_interrupt_ = false;
      // With a frame going out, end_of_frame fetches this character instead; with a move already
      // scheduled, that move takes whatever the register holds by then.
      if (!shifting_ && !move_scheduled_) schedule_move(machine_.now() + settings().bit_time());
      update_interrupt();
      return;
    case uart::kInterruptEnable:
      if (dlab) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | value << 8);
        settings_touched(before);
        return;
      }
      // Enabling the transmitter interrupt while the holding register is empty raises it.
      if ((value & uart::kIerThrEmpty) && !(ier_ & uart::kIerThrEmpty) &&
          (line_status() & uart::kLsrThrEmpty))
        thre_interrupt_ = true;
      ier_ = value & 0x0F;
      update_interrupt();
      return;
    case uart::kInterruptId:
      return;  // a 16450 has no FIFO control
    case uart::kLineControl:
      lcr_ = value;
      settings_touched(before);
      return;
    case uart::kModemControl: {
      const std::uint8_t old = mcr_;
      mcr_ = value & 0x1F;
      const std::uint8_t lines = uart::kMcrDtr | uart::kMcrRts;
      if (((old ^ mcr_) & lines) != 0 && far_end_ != nullptr)
        far_end_->modem_control_changed((mcr_ & uart::kMcrDtr) != 0, (mcr_ & uart::kMcrRts) != 0);
      // Opening the OUT2 gate with a source already pending raises the line right here.
      update_interrupt();
      return;
    }
    case uart::kLineStatus:
    case uart::kModemStatus:
      return;  // factory test registers: writes do nothing useful
    default:
      scratch_ = value;
      return;
  }
}

void Uart::settings_touched(LineSettings before) {
  if (far_end_ != nullptr && !(settings() == before)) far_end_->settings_changed(settings());
}

void Uart::schedule_move(Time at) {
  move_scheduled_ = true;
  machine_.schedule(at, [this](Time t) { move_to_shift_register(t); });
}

void Uart::move_to_shift_register(Time at) {
  move_scheduled_ = false;
  // A stalled character stays in the holding register until set_transmitter_stalled(false)
  // schedules a new move.
  if (stalled_ || !thr_full_ || shifting_) return;
  shift_ = thr_;
  thr_full_ = false;
  shifting_ = true;
  thre_interrupt_ = true;
  update_interrupt();
  // The frame's length is fixed here, so later settings changes do not affect it. Counting from
  // `at` keeps frames back to back: at 10 bits a frame, two bytes written together at bit 0 end at
  // bits 11 and 21.
  machine_.schedule(at + settings().frame_time(), [this](Time t) { end_of_frame(t); });
}

void Uart::end_of_frame(Time at) {
  // Must be cleared first, since move_to_shift_register does nothing while a frame is shifting.
  shifting_ = false;
  machine_.record_at(at, TraceKind::line_out, static_cast<std::uint16_t>(com_), shift_);
  if (far_end_ != nullptr) far_end_->byte_from_pc(shift_, at);
  // The holding register's character moves in as soon as the stop bit has gone out.
  if (thr_full_) move_to_shift_register(at);
}

// Stalling does not cut off a frame already in the shift register; it still reaches the far end.
void Uart::set_transmitter_stalled(bool stalled) {
  stalled_ = stalled;
  if (!stalled_ && thr_full_ && !shifting_ && !move_scheduled_)
    schedule_move(machine_.now() + settings().bit_time());
}

void Uart::land(std::uint8_t byte) { land(byte, machine_.now()); }

void Uart::land(std::uint8_t byte, Time at) {
  if (data_ready_) overrun_ = true;  // the unread character is overwritten
  rbr_ = byte;
  data_ready_ = true;
  machine_.record_at(at, TraceKind::line_in, static_cast<std::uint16_t>(com_), byte);
  update_interrupt();
}

// Covers only the landing scheduled last; bytes queued behind it are not counted.
Time Uart::far_end_line_free_at() const { return std::max(line_in_free_at_, machine_.now()); }

void Uart::send_from_far_end(std::string_view bytes, Time start) {
  // `start` is only a lower bound. The queue is strictly first in, first out, so a byte with an
  // early start still waits for those ahead of it.
  for (const char c : bytes) incoming_.push_back({static_cast<std::uint8_t>(c), start});
  if (!landing_scheduled_ && !incoming_.empty()) schedule_next_landing(machine_.now());
}

void Uart::send_from_far_end(std::string_view bytes) { send_from_far_end(bytes, machine_.now()); }

void Uart::schedule_next_landing(Time now) {
  // Needs a non-empty queue. The byte's frame follows the far end's own settings, not the port's.
  const Time start = std::max({incoming_.front().earliest_start, line_in_free_at_, now});
  const Time lands = start + far_settings_.frame_time();
  line_in_free_at_ = lands;
  landing_scheduled_ = true;
  machine_.schedule(lands, [this](Time at) {
    landing_scheduled_ = false;
    const std::uint8_t byte = incoming_.front().byte;
    incoming_.pop_front();
    land(byte, at);
    if (!incoming_.empty()) schedule_next_landing(at);
  });
}

}  // namespace pc
