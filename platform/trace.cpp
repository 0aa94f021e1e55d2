/*
 * Stores the machine's event records, formats them as text and folds them into a running hash.
 * Trace::add hashes a record before deciding whether to keep it, then merges it with the last kept
 * one if both describe the same event. Trace::text formats what was kept through format_record.
 */
#include "platform/trace.h"

#include <cstdio>

namespace pc {

std::string format_time(Time t) {
  // Nanoseconds, rounded: units * 1e9 / 68,727,283,200, reduced to 78,125 / 5,369,319.
  constexpr Time kNumerator = 78'125, kDenominator = 5'369'319, kNanosPerSecond = 1'000'000'000;
  Time whole = t / kClockHz;
  // Adding half the denominator rounds to nearest. The reduced fraction keeps the product near
  // 5.4e15; multiplying by 1e9 instead would overflow 64 bits.
  Time nanos = ((t % kClockHz) * kNumerator + kDenominator / 2) / kDenominator;
  // A remainder of kClockHz - 1 rounds up to 1,000,000,000, which nine digits cannot hold, so it
  // carries into the seconds.
  if (nanos == kNanosPerSecond) {
    ++whole;
    nanos = 0;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(whole),
                static_cast<long long>(nanos));
  return text;
}

std::string format_far(FarPtr p) {
  char text[12];
  std::snprintf(text, sizeof text, "%04X:%04X", p.segment, p.offset);
  return text;
}

namespace {

std::string target_text(FarPtr p) {
  std::string text = format_far(p);
  const std::string_view name = routine_name(p);
  if (!name.empty()) {
    text += ' ';
    text += name;
  }
  return text;
}

}  // namespace

std::string format_record(const TraceRecord& r) {
  char body[64];
  // The target's text goes here because a routine name has no fixed length, while body has 64
  // bytes.
  std::string tail;
  switch (r.kind) {
    case TraceKind::port_in:
      std::snprintf(body, sizeof body, "in  %04X %02X", r.a, r.b);
      break;
    case TraceKind::port_out:
      std::snprintf(body, sizeof body, "out %04X %02X", r.a, r.b);
      break;
    case TraceKind::get_vector:
      std::snprintf(body, sizeof body, "getvec %02X ", r.a);
      tail = target_text(r.target);
      break;
    case TraceKind::set_vector:
      std::snprintf(body, sizeof body, "setvec %02X ", r.a);
      tail = target_text(r.target);
      break;
    case TraceKind::hardware_interrupt:
      std::snprintf(body, sizeof body, "irq %u int %02X ", r.a, r.b);
      tail = target_text(r.target);
      break;
    case TraceKind::software_interrupt:
      std::snprintf(body, sizeof body, "int %02X ", r.a);
      tail = target_text(r.target);
      break;
    case TraceKind::far_call:
      std::snprintf(body, sizeof body, "call ");
      tail = target_text(r.target);
      break;
    case TraceKind::line_out:
      std::snprintf(body, sizeof body, "line-out COM%u %02X", r.a, r.b);
      break;
    case TraceKind::line_in:
      std::snprintf(body, sizeof body, "line-in COM%u %02X", r.a, r.b);
      break;
  }
  std::string line = format_time(r.at) + ' ' + body + tail;
  if (r.repeat > 1) line += " x" + std::to_string(r.repeat);
  return line;
}

void Trace::add(const TraceRecord& r) {
  auto mix = [this](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      // Taking the bytes by shifts, lowest first, makes the hash independent of the host's byte
      // order.
      hash_ ^= (v >> (8 * i)) & 0xFF;
      hash_ *= 1099511628211ull;
    }
  };
  mix(static_cast<std::uint64_t>(r.at));
  // Each field has bits of its own, so different values cannot merge: port_out with 03FB and 80
  // gives 0x000103FB00800000.
  mix(static_cast<std::uint64_t>(r.kind) << 48 | std::uint64_t{r.a} << 32 | std::uint64_t{r.b} << 16);
  mix(std::uint64_t{r.target.segment} << 16 | r.target.offset);
  if (!keep_) return;
  if (!records_.empty() && records_.back().same_event(r)) {
    // The time is not part of the comparison, so a merged record shows when the first of its
    // events happened.
    ++records_.back().repeat;
    return;
  }
  records_.push_back(r);
}

std::vector<TraceRecord> Trace::take() {
  std::vector<TraceRecord> out;
  // The hash is left alone, so it still covers the records handed over.
  out.swap(records_);
  return out;
}

std::string Trace::text() const {
  std::string out;
  for (const TraceRecord& r : records_) {
    out += format_record(r);
    out += '\n';
  }
  return out;
}

}  // namespace pc
