// The machine's trace: what crossed the bus, the vector table and the serial lines, with the
// machine time of each. Tests read it; the command-line program prints it.
//
// One line per record, in this form (machine time in seconds, to the nearest nanosecond):
//   0.000012000 out 03FB 80           OUT to a port
//   0.000013000 in  03FD 60           IN from a port (" x17" behind: 17 like reads in a row)
//   0.000014000 getvec 0C F000:FF23   DOS 35h: the vector's handler
//   0.000015000 setvec 0C 1000:0000 RS_RX_ISR   DOS 25h: the new handler
//   0.054925401 irq 0 int 08 F000:FEA5 BIOS_TIMER   hardware interrupt taken
//   0.054925401 int 1C 1000:0010 RS_TICK_ISR        software interrupt (INT n)
//   0.054925401 call F000:FF53 BIOS_IRET            far call as into an interrupt handler
//   0.001145833 line-out COM1 41      a byte's stop bit left the PC's UART for the far end
//   0.001145833 line-in COM1 41       a byte landed in the PC's UART from the far end
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/code.h"
#include "platform/time.h"

namespace pc {

enum class TraceKind : std::uint8_t {
  port_in,
  port_out,
  get_vector,
  set_vector,
  hardware_interrupt,
  software_interrupt,
  far_call,
  line_out,
  line_in,
};

struct TraceRecord {
  Time at = 0;
  TraceKind kind = TraceKind::port_in;
  std::uint16_t a = 0;  // port, vector, IRQ line or COM port number
  std::uint16_t b = 0;  // value, byte or vector
  FarPtr target{};      // handler address for vector and call records
  std::uint32_t repeat = 1;

  bool same_event(const TraceRecord& o) const {
    return kind == o.kind && a == o.a && b == o.b && target == o.target;
  }
};

std::string format_record(const TraceRecord& r);

class Trace {
 public:
  // Records are kept only while keeping is on; the hash covers every record either way.
  void keep(bool on) { keep_ = on; }
  bool keeping() const { return keep_; }

  void add(const TraceRecord& r);

  const std::vector<TraceRecord>& records() const { return records_; }
  std::vector<TraceRecord> take();  // hands the kept records over and starts afresh
  void clear() { records_.clear(); }

  // FNV-1a over every record's fields, repeats unfolded: two runs that did the same thing give
  // the same hash.
  std::uint64_t hash() const { return hash_; }

  std::string text() const;  // the kept records, formatted, one per line

 private:
  bool keep_ = false;
  std::vector<TraceRecord> records_;
  std::uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace pc
