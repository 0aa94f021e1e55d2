// What the machine's trace shows of one COM port, replayed in the order it happened: the bytes
// that landed in its receiver, the bytes the link's receive handler took from it, and the bytes
// written to its transmitter. The invariant checks of the timing sweeps and of the fuzzer compare
// the link's results with this record, which the link's own state has no part in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/code.h"
#include "platform/trace.h"

namespace test {

struct LineEvents {
  std::vector<std::uint8_t> delivered;  // read by the receive handler, in order, XON and XOFF too
  std::vector<std::uint8_t> written;    // written to the transmitter holding register, in order
  std::size_t overruns = 0;             // landed bytes that the next one overwrote before any read
  std::size_t stale_reads = 0;          // handler reads that found no newly landed byte
  std::size_t foreground_takes = 0;     // landed bytes taken by a read outside the handler
  bool byte_pending = false;            // the last landed byte was never read
  // Transmitter writes that XOFF should have held back: after an XOFF the one byte that had
  // already passed its flow wait may still go, no further byte until XON.
  std::size_t held_writes = 0;
  std::uint8_t permitted_at_end = 1;  // the flow state that the handled XON and XOFF leave
};

struct LinePort {
  std::uint16_t base = 0x3F8;  // the port whose registers are watched
  std::uint16_t com = 1;       // its number in line-in records
  pc::FarPtr receive_handler;  // a hardware interrupt into this address is the link's handler
};

inline constexpr std::uint8_t kXonByte = 0x11;
inline constexpr std::uint8_t kXoffByte = 0x13;

inline LineEvents replay_line(const std::vector<pc::TraceRecord>& records, const LinePort& port,
                              std::uint8_t permitted_at_start) {
  constexpr std::uint16_t kLineControl = 3;
  constexpr std::uint8_t kDivisorLatchAccess = 0x80;
  LineEvents ev;
  ev.permitted_at_end = permitted_at_start;
  bool landed = false;  // a landed byte waits in the receiver
  bool in_handler = false;
  bool divisor_latch = false;
  int allowance = 0;  // writes still excused after the last XOFF
  for (const pc::TraceRecord& r : records) {
    for (std::uint32_t n = 0; n < r.repeat; ++n) {
      switch (r.kind) {
        case pc::TraceKind::line_in:
          if (r.a != port.com) break;
          if (landed) ++ev.overruns;
          landed = true;
          break;
        case pc::TraceKind::hardware_interrupt:
          in_handler = r.target == port.receive_handler;
          break;
        case pc::TraceKind::port_in:
          if (in_handler) {
            // The handler's first port access is its receiver read.
            in_handler = false;
            if (r.a == port.base && landed) {
              landed = false;
            } else {
              ++ev.stale_reads;
            }
            const auto byte = static_cast<std::uint8_t>(r.b);
            ev.delivered.push_back(byte);
            if (byte == kXoffByte) {
              if (ev.permitted_at_end == 1) allowance = 1;
              ev.permitted_at_end = 0;
            } else if (byte == kXonByte) {
              ev.permitted_at_end = 1;
            }
          } else if (r.a == port.base && !divisor_latch && landed) {
            landed = false;
            ++ev.foreground_takes;
          }
          break;
        case pc::TraceKind::port_out:
          if (r.a == port.base + kLineControl) divisor_latch = (r.b & kDivisorLatchAccess) != 0;
          if (r.a == port.base && !divisor_latch) {
            ev.written.push_back(static_cast<std::uint8_t>(r.b));
            if (ev.permitted_at_end == 0) {
              if (allowance > 0)
                --allowance;
              else
                ++ev.held_writes;
            }
          }
          break;
        default:
          break;
      }
    }
  }
  ev.byte_pending = landed;
  return ev;
}

}  // namespace test
