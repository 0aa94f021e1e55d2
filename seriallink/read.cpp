#include "platform/extend.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"

namespace seriallink {

namespace {

// Takes the byte at i, then frees its slot.
std::int16_t take(std::uint16_t i) {
  const std::uint8_t byte = link.rx_ring[i].load();
  link.rx_tail.store((i + 1) & kRingMask);
  return byte;
}

}  // namespace

// RS_COUNT(): received bytes waiting, 0 to 4,095.
void RS_COUNT() {
  const std::uint16_t head = link.rx_head.load();
  auto waiting = static_cast<std::int16_t>(head - link.rx_tail.load());
  if (waiting < 0) waiting = static_cast<std::int16_t>(waiting + kRingSize);
  rt::_retni(waiting);
}

// RS_POLL(): the next received byte, 0 to 255, or -1 when none is waiting.
void RS_POLL() {
  const std::uint16_t i = link.rx_tail.load();
  rt::_retni(link.rx_head.load() == i ? std::int16_t{-1} : take(i));
}

// RS_RECV(): the next received byte, waiting for it within the time-out; -1 when the time-out
// runs out first. The time-out is tested before the ring on every turn. On a link that is not
// open no tick counts the time-out down, so it does not wait: it gives a byte that is waiting, or
// -1 at once.
void RS_RECV() {
  link.timeout_counter.store(link.timeout_ticks);
  const std::uint16_t i = link.rx_tail.load();
  for (;;) {
    if (link.timeout_counter.load() == 0) break;
    if (link.rx_head.load() != i) {
      rt::_retni(take(i));
      return;
    }
    if (!link.link_open) break;
  }
  rt::_retni(-1);
}

}  // namespace seriallink
