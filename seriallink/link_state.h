// The link's one static state and its internal routines. Only the link's own code and the code
// that tests it (the tests, the benchmarks, the fuzz target) include this header; callers see
// seriallink.h and nothing else.
#pragma once

#include <array>
#include <cstdint>

#include "platform/code.h"
#include "platform/shared.h"

namespace seriallink {

inline constexpr std::uint16_t kRingSize = 4096;
inline constexpr std::uint16_t kRingMask = kRingSize - 1;

struct LinkState {
  std::uint16_t port_base = 0;  // I/O base of the open COM port
  std::uint8_t irq_number = 0;  // as RS_INIT was given it, all eight bits
  const std::array<std::uint16_t, 4> com_port_table = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  pc::FarPtr saved_tick_vector{};  // the INT 1Ch handler found at opening; RS_TICK_ISR chains to it
  pc::FarPtr saved_irq_vector{};   // the IRQ's handler found at opening
  std::array<pc::Shared<std::uint8_t>, kRingSize> rx_ring{};
  pc::Shared<std::uint16_t> rx_head{0};          // written by the receive handler only
  pc::Shared<std::uint16_t> rx_tail{0};          // written by the readers only
  pc::Shared<std::uint8_t> send_permitted{1};    // 0 after XOFF, 1 after XON
  pc::Shared<std::uint16_t> timeout_counter{0};  // ticks left; the tick handler counts it down
  std::uint16_t timeout_ticks = 18;              // each send and each blocking read starts with this many
  // Between RS_INIT and RS_DONE: the handlers are in the vectors. Sending, a blocking read and a
  // second opening must know this, since nothing counts the time-out down while it is false.
  bool link_open = false;
};

extern LinkState link;

// CHECKSUM's result: two digits and the terminator.
extern char checksum_text[3];

// Internal routines.
void RS_RX_ISR();
void RS_TICK_ISR();
void RS_SETUP_UART(std::uint16_t base);
void RS_HOOK(std::uint8_t irq);
void close_link();  // RS_DONE's work, without its result
void RS_PUTBYTE(std::uint8_t byte, std::uint16_t base);
char RS_HEXDIGIT(std::uint8_t value);

}  // namespace seriallink
