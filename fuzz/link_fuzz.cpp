// libFuzzer target: each input is decoded into a run of the link on a freshly booted PC: procedure
// calls with arbitrary parameter items, bytes from the printer, bytes landing and timer ticks at
// arbitrary steps of a call, idle time and a stalled transmitter. After every operation the
// properties that hold whatever the caller does are checked; a broken one aborts with a message.
//
// Input, one operation after another until the input ends (at most kMostOperations):
//   op % 6 == 0  call: procedure index, parameter count (0..3), then each parameter:
//                type % 5: NIL | number (a byte < 64 picks a value from kNumbers, else 8 raw
//                bytes of a double) | text (length byte, bytes, zero bytes allowed) |
//                logical (a byte) | date (three bytes)
//   op % 6 == 1  the printer sends: length byte (% 32), bytes, paced at the line's rate
//   op % 6 == 2  for the next call: at step (two bytes), a byte lands (a byte < 0xF0 gives the
//                byte 0x00, 0x11, 0x13, 0xFF or the next input byte) or, from 0xF0 on, a tick
//   op % 6 == 3  idle for (byte % 4) ticks, at least until the line is quiet
//   op % 6 == 4  a byte lands in COM1's receiver now
//   op % 6 == 5  COM1's transmitter stalls (odd byte) or works again (even byte)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "seriallink/hardware.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"
#include "support/booted_pc.h"
#include "support/line_events.h"

namespace {

using rt::Item;
using seriallink::link;

constexpr int kMostOperations = 64;
// Waits longer than this many ticks are left to the benchmarks: each costs host time in
// proportion, and the fuzzer would spend its time idling.
constexpr std::uint16_t kLongestWait = 300;
constexpr pc::Time kSlack = 200 * pc::kStepTime;
// An opening's own steps besides its wait for the transmitter, with room, and what an interrupt
// between two of them costs at most.
constexpr std::size_t kOpeningSteps = 40;
constexpr std::size_t kStepsPerInjection = 10;
constexpr std::uint8_t kTickVector = 0x1C;
constexpr std::uint8_t kFirstIrqVector = 0x08;
constexpr std::size_t kMostWaiting = 4095;
constexpr std::uint16_t kCom1Base = 0x3F8;

const char* const kProcedures[] = {"RS_INIT",  "RS_SEND",  "RS_DONE", "TIMEOUT",
                                   "CHECKSUM", "RS_COUNT", "RS_RECV", "RS_POLL"};

const double kNumbers[] = {0,
                           1,
                           2,
                           3,
                           4,
                           5,
                           7,
                           8,
                           12,
                           18,
                           -1,
                           -2,
                           -0.5,
                           -2.9,
                           0.999,
                           1.5,
                           18.9,
                           4.75,
                           255,
                           256,
                           4095,
                           4096,
                           32767,
                           32768,
                           65535,
                           65536,
                           65537,
                           -65535,
                           -65536,
                           -32769,
                           1e10,
                           -1e10,
                           9007199254740993.0,
                           1e300,
                           -1e300,
                           1e-300,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest()};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "link_fuzz: %s\n", what.c_str());
  std::abort();
}

void require(bool holds, const std::string& what) {
  if (!holds) finding(what);
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

Item decode_item(Input& in) {
  switch (in.byte() % 5) {
    case 0:
      return Item::nil();
    case 1: {
      const std::uint8_t pick = in.byte();
      if (pick < 64) return Item::number(kNumbers[pick % std::size(kNumbers)]);
      const std::string raw = in.bytes(sizeof(double));
      double v = 0;
      std::memcpy(&v, raw.data(), raw.size());
      return Item::number(v);
    }
    case 2:
      return Item::character(in.bytes(in.byte()));
    case 3:
      return Item::logical((in.byte() & 1) != 0);
    default: {
      const int year = 1900 + in.byte();
      const int month = in.byte() % 13;
      return Item::date({year, month, in.byte() % 32});
    }
  }
}

// The run time's integer view of a parameter, worked out on its own.
std::uint16_t integer_of(const std::vector<Item>& parameters, std::size_t n) {
  if (n >= parameters.size() || !parameters[n].is_number()) return 0;
  const double v = parameters[n].as_number();
  if (!std::isfinite(v)) return 0;
  double low = std::fmod(std::trunc(v), 65'536.0);
  if (low < 0) low += 65'536.0;
  return static_cast<std::uint16_t>(low);
}

std::string text_of(const std::vector<Item>& parameters) {
  if (parameters.empty() || !parameters[0].is_character()) return {};
  const std::string& s = parameters[0].as_character();
  return s.substr(0, s.find('\0'));
}

std::string checksum_of(std::string text) {
  if (text.size() >= 2 && text[0] == '\x1b' && text[1] == 'P') text.erase(0, 2);
  std::uint8_t check = 0xFF;
  for (const char c : text) check ^= static_cast<std::uint8_t>(c);
  const char* digits = "0123456789ABCDEF";
  return {digits[check >> 4], digits[check & 0x0F]};
}

// LINK_FUZZ_VERBOSE=1 shows the calls of a run, to read a finding.
bool verbose() {
  static const bool on = std::getenv("LINK_FUZZ_VERBOSE") != nullptr;
  return on;
}

std::string show(const Item& item) {
  char text[48];
  if (item.is_nil()) return "NIL";
  if (item.is_logical()) return item.as_logical() ? ".T." : ".F.";
  if (item.is_date()) return "date";
  if (item.is_number()) {
    std::snprintf(text, sizeof text, "%.17g", item.as_number());
    return text;
  }
  std::string out = "\"";
  for (const char c : item.as_character()) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"') {
      out += c;
    } else {
      std::snprintf(text, sizeof text, "\\x%02X", b);
      out += text;
    }
  }
  return out + "\"";
}

std::uint64_t g_ticks_passed_on = 0;
void other_tick_handler() { ++g_ticks_passed_on; }

struct Injection {
  std::uint16_t step;
  bool tick;
  std::uint8_t byte;
};

class Run {
 public:
  Run()
      : pc_(pc::MachineOptions{pc::kTickPeriod, kGiveUpAt}),
        rx_(pc::code_address(seriallink::RS_RX_ISR, "RS_RX_ISR")),
        tick_(pc::code_address(seriallink::RS_TICK_ISR, "RS_TICK_ISR")) {
    g_ticks_passed_on = 0;
    machine_.set_vector(kTickVector, pc::code_address(other_tick_handler, "OTHER_TICK"));
    for (int v = 0; v < 256; ++v) boot_vectors_[v] = machine_.vector(static_cast<std::uint8_t>(v));
    machine_.trace().keep(true);
  }

  void operation(Input& in) {
    open_at_start_ = open_;
    switch (in.byte() % 6) {
      case 0: {
        const char* name = kProcedures[in.byte() % std::size(kProcedures)];
        std::vector<Item> parameters(in.byte() % 4);
        for (Item& p : parameters) p = decode_item(in);
        call(name, parameters);
        injections_.clear();
        break;
      }
      case 1:
        peer_.send(in.bytes(in.byte() % 32));
        settle({});
        break;
      case 2: {
        Injection i{};
        i.step = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
        const std::uint8_t what = in.byte();
        i.tick = what >= 0xF0;
        const std::uint8_t some[] = {0x00, test::kXonByte, test::kXoffByte, 0xFF};
        i.byte = what % 5 < 4 ? some[what % 5] : in.byte();
        injections_.push_back(i);
        break;
      }
      case 3: {
        const std::uint8_t ticks = in.byte() % 4;
        machine_.run_until(std::max(machine_.com(1).far_end_line_free_at(), machine_.now()) +
                           pc::kMillisecond);
        machine_.run_ticks(ticks);
        settle({});
        break;
      }
      case 4:
        machine_.com(1).land(in.byte());
        machine_.run_until(machine_.now());
        settle({});
        break;
      default:
        machine_.com(1).set_transmitter_stalled((in.byte() & 1) != 0);
        break;
    }
  }

 private:
  static constexpr pc::Time kGiveUpAt =
      static_cast<pc::Time>(kMostOperations) * (kLongestWait + 8) * pc::kTickPeriod + 60 * pc::kClockHz;

  void call(const char* name, const std::vector<Item>& parameters) {
    const std::string procedure = name;
    const bool waits = procedure == "RS_SEND" || procedure == "RS_RECV";
    if (waits && open_ && link.timeout_ticks > kLongestWait) return;

    const std::deque<std::uint8_t> waiting_before = waiting_;
    const std::uint8_t permitted_before = permitted_;
    const std::uint16_t budget = link.timeout_ticks;
    const std::uint16_t counter_before = link.timeout_counter.peek();
    std::vector<std::uint64_t> ticks_seen;
    int injected_ticks = 0;
    const std::uint64_t base = machine_.foreground_steps();
    // The time-out counts from the reload, the first step: a step that follows a run of quiet
    // ones (RS_POLL in a loop, say) may first let the clock jump to the next event.
    pc::Time reloaded = machine_.now();
    machine_.on_foreground_step([&](std::uint64_t n) {
      if (ticks_seen.empty()) reloaded = machine_.now();
      ticks_seen.push_back(g_ticks_passed_on);
      for (const Injection& i : injections_) {
        if (i.step != n - base) continue;
        if (i.tick) {
          ++injected_ticks;
          machine_.timer().tick_now();
        } else {
          machine_.com(1).land(i.byte);
        }
      }
    });
    Item result;
    try {
      result = procedures_.call(procedure, parameters);
    } catch (const std::exception& e) {
      finding(procedure + " threw: " + e.what());
    }
    machine_.on_foreground_step(nullptr);
    const pc::Time took = machine_.now() - reloaded;
    const std::uint16_t counter_after = link.timeout_counter.peek();
    const std::string label = procedure + " -> ";
    if (verbose()) {
      std::fprintf(stderr, "%s(", procedure.c_str());
      for (const Item& p : parameters) std::fprintf(stderr, " %s", show(p).c_str());
      std::fprintf(stderr, " ) -> %s after %.6f s\n", show(result).c_str(), pc::seconds(took));
    }

    // Results of the right kind and range.
    if (procedure == "RS_INIT" || procedure == "RS_DONE" || procedure == "TIMEOUT") {
      require(result.is_nil(), label + "not NIL");
    } else if (procedure == "RS_SEND") {
      require(result.is_logical(), label + "not a logical");
    } else if (procedure == "CHECKSUM") {
      require(result.is_character() && result.as_character().size() == 2, label + "not two characters");
      if (!parameters.empty() && parameters[0].is_character())
        require(result.as_character() == checksum_of(text_of(parameters)), label + "wrong check code");
    } else {
      require(result.is_number() && result.as_number() == std::trunc(result.as_number()),
              label + "not an integer");
    }
    const double number = result.is_number() ? result.as_number() : 0;

    if (procedure == "RS_INIT") {
      // A port outside 1 to 4, or the timer's own line, opens nothing.
      const std::uint16_t port = integer_of(parameters, 0);
      const auto irq = static_cast<std::uint8_t>(integer_of(parameters, 1));
      if (port >= 1 && port <= 4 && (irq & 7) != 0) {
        open_ = true;
        irq_ = irq;
        base_ = pc::kComBase[port - 1];
        require(machine_.vector(kTickVector) == tick_, "RS_INIT left the tick vector alone");
        require(machine_.vector(static_cast<std::uint8_t>(kFirstIrqVector + (irq_ & 7))) == rx_,
                "RS_INIT did not hook the IRQ's vector");
      }
    }
    // An opening waits for the transmitter no longer than its bounded reads of the line status,
    // besides its own few steps and the interrupts that come meanwhile.
    if (procedure == "RS_INIT")
      require(took <= static_cast<pc::Time>(seriallink::hw::kMostDrainReads + kOpeningSteps +
                                            kStepsPerInjection * injections_.size()) *
                          pc::kStepTime,
              label + "held the opening up beyond the transmitter's two characters");
    if (procedure == "TIMEOUT") {
      require(link.timeout_ticks == integer_of(parameters, 0), "TIMEOUT stored another value");
      require(link.timeout_counter.peek() == counter_before, "TIMEOUT touched the countdown");
    }
    if (procedure == "RS_DONE") {
      open_ = false;
      for (int v = kFirstIrqVector; v < kFirstIrqVector + 8; ++v)
        require(machine_.vector(static_cast<std::uint8_t>(v)) == boot_vectors_[v],
                "after RS_DONE vector " + std::to_string(v) + " is not as at boot");
      require(machine_.vector(kTickVector) == boot_vectors_[kTickVector],
              "after RS_DONE INT 1Ch is not as at boot");
    }

    // Every wait ends within its time-out; a run-out comes at the earliest at the N-th tick.
    if (waits) {
      require(took <= static_cast<pc::Time>(budget) * pc::kTickPeriod + kSlack,
              label + "outlasted its time-out");
      const bool ran_out = result == Item::number(-1) || result == Item::logical(false);
      if (open_ && ran_out && ticks_seen.size() >= 2 &&
          !(procedure == "RS_SEND" && text_of(parameters).empty()))
        require(g_ticks_passed_on - ticks_seen[1] >= budget, label + "ran out before its N-th tick");
      if (open_ && ran_out && injected_ticks == 0 && budget > 0 &&
          !(procedure == "RS_SEND" && text_of(parameters).empty()))
        require(took > static_cast<pc::Time>(budget - 1) * pc::kTickPeriod,
                label + "ran out before N - 1 tick periods");
    }

    const bool reads = procedure == "RS_POLL" || procedure == "RS_RECV";
    const test::LineEvents ev = settle(permitted_before, reads && number >= 0 ? 1 : 0);
    std::deque<std::uint8_t> arrived = waiting_before;
    for (const std::uint8_t b : ev.delivered)
      if (b != test::kXonByte && b != test::kXoffByte) arrived.push_back(b);
    const bool exact = arrived.size() < kMostWaiting;

    if (procedure == "RS_COUNT") require(number >= 0 && number <= kMostWaiting, label + "count out of range");
    if (procedure == "RS_POLL" || procedure == "RS_RECV") {
      require(number >= -1 && number <= 255, label + "byte out of range");
      require(number != test::kXonByte && number != test::kXoffByte, label + "flow control handed out");
      if (number >= 0 && exact)
        require(!arrived.empty() && number == arrived.front(), label + "not the next byte");
      if (procedure == "RS_POLL" && number < 0)
        require(waiting_before.empty(), label + "-1 with bytes waiting");
      if (procedure == "RS_RECV" && number < 0 && budget >= 2 && injected_ticks == 0)
        require(waiting_before.empty(), label + "-1 with bytes waiting");
    }
    if (procedure == "RS_SEND") {
      const std::string text = text_of(parameters);
      const std::string written(ev.written.begin(), ev.written.end());
      require(written.size() <= text.size() && text.compare(0, written.size(), written) == 0,
              label + "wrote what is no prefix of the text");
      if (result.as_logical()) require(written == text, label + "true, but not every byte went out");
      if (open_ && !text.empty())
        require(result.as_logical() == (counter_after != 0), label + "result disagrees with the counter");
      require(ev.held_writes == 0, label + "a byte went out under XOFF");
    }
  }

  // Lets due events and interrupts run, then checks the ring and the flow state against what
  // the trace shows the receive handler took, less the `handed_out` bytes that a read took from
  // the front. Called after every operation.
  test::LineEvents settle(std::optional<std::uint8_t> permitted_at_call, std::size_t handed_out = 0) {
    machine_.run_until(machine_.now());
    const std::vector<pc::TraceRecord> records = machine_.trace().take();
    const test::LineEvents ev =
        test::replay_line(records, {base_, 1, rx_}, permitted_at_call.value_or(permitted_));
    if (!open_ && !open_at_start_) {
      for (const pc::TraceRecord& r : records)
        require(r.target != rx_ && r.target != tick_, "a handler of the link ran while it was closed");
    }
    // When 4,095 bytes wait the handler drops the next one, as the UART does on an overrun.
    bool exact = true;
    for (const std::uint8_t b : ev.delivered) {
      if (b == test::kXonByte || b == test::kXoffByte) continue;
      if (waiting_.size() + handed_out >= kMostWaiting - 1) exact = false;
      if (waiting_.size() < kMostWaiting) waiting_.push_back(b);
    }
    for (std::size_t n = 0; n < handed_out && !waiting_.empty(); ++n) waiting_.pop_front();
    permitted_ = ev.permitted_at_end;
    require(link.send_permitted.peek() == permitted_, "send_permitted is not what the last XON/XOFF left");

    std::deque<std::uint8_t> actual;
    for (std::uint16_t i = link.rx_tail.peek(); i != link.rx_head.peek();
         i = (i + 1) & seriallink::kRingMask) {
      actual.push_back(link.rx_ring[i].peek());
      require(actual.back() != test::kXonByte && actual.back() != test::kXoffByte,
              "flow control in the ring");
    }
    require(actual.size() <= kMostWaiting, "more than 4,095 bytes waiting");
    if (exact) require(waiting_ == actual, "the ring lost, doubled or reordered a byte");
    waiting_ = actual;
    return ev;
  }

  test::BootedPc pc_;
  pc::ScriptedPeer& peer_ = pc_.peer;
  pc::Machine& machine_ = pc_.machine;
  rt::SymbolTable& procedures_ = pc_.procedures;
  pc::FarPtr rx_, tick_;
  pc::FarPtr boot_vectors_[256];
  std::vector<Injection> injections_;
  std::deque<std::uint8_t> waiting_;
  std::uint8_t permitted_ = 1;
  bool open_ = false, open_at_start_ = false;
  std::uint8_t irq_ = 0;
  std::uint16_t base_ = kCom1Base;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Run run;
  for (int n = 0; n < kMostOperations && !in.empty(); ++n) {
    try {
      run.operation(in);
    } catch (const std::exception& e) {
      finding(std::string("the machine stopped: ") + e.what());
    }
  }
  return 0;
}
