// The emulated PC: one CPU, a virtual clock with an event queue, the interrupt vector table, the
// first 8259, the timer chip's channel 0 with the BIOS's tick handlers, and the four COM ports.
//
// The program runs on the calling thread. Each platform operation (a port access, a DOS call, a
// load or store of a field shared with a handler) is one step of the CPU. At each step the clock
// advances, the device events that are due run, and if the interrupt flag is set and the PIC
// presents a request, the interrupt is taken right there: flag off, acknowledge, vector looked up,
// handler called, flag restored. A handler thus comes between two steps of the foreground, never
// inside one, and never nests. When the foreground only spins on values that do not change, the
// clock jumps to the next event (idle warp), so long time-outs cost no host time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "platform/code.h"
#include "platform/device.h"
#include "platform/pic.h"
#include "platform/time.h"
#include "platform/trace.h"
#include "platform/uart.h"

namespace pc {

inline constexpr Time kStepTime = kMicrosecond;  // what one step of the CPU costs
inline constexpr int kQuietStepsBeforeWarp = 16;

// How machine time moves. The default is virtual time; a host device on a line wants real time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time after_step(Time now) = 0;
  // The foreground spins, or idles between calls: time may pass up to `next_event` (the next
  // event's time, or one unit past kEndOfTime when that comes first). Gives the new time; it may
  // stop short of `next_event` when something from the host has arrived.
  virtual Time idle(Time now, Time next_event) = 0;
};

class VirtualClock : public Clock {
 public:
  Time after_step(Time now) override { return now + kStepTime; }
  Time idle(Time now, Time next_event) override;
};

// The timer chip's channel 0 in mode 3 with the BIOS's divisor of 65,536: a square wave on IRQ 0,
// rising once a tick. Nothing in the system reprograms it, so it has no ports here.
class Timer {
 public:
  Timer(Machine& machine, Time first_tick);
  std::uint64_t ticks() const { return ticks_; }  // rising edges so far
  Time tick_time(std::uint64_t n) const;          // kNever for a tick that would come after kEndOfTime
  Time next_tick_time() const { return tick_time(ticks_ + 1); }
  // For tests: the next tick comes now instead of at its time, and later ticks follow a period
  // apart from now on. The line drops first if it is still high, so that the tick is an edge.
  void tick_now();

 private:
  void rise(Time at, std::uint64_t generation);
  Machine& machine_;
  Time first_tick_;
  std::uint64_t ticks_ = 0;
  std::uint64_t generation_ = 0;  // events of an earlier schedule do nothing once this moves on
};

struct MachineOptions {
  Time first_tick = kTickPeriod;  // phase of the timer: when its first tick comes
  Time give_up_at = kNever;       // a CpuFault is raised when machine time passes this
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the program runs on: the newest of those not yet destroyed, whatever order
  // they are destroyed in.
  static Machine& current();
  static bool exists();

  // --- clock and events ---
  Time now() const { return now_; }
  void schedule(Time at, std::function<void(Time)> action);
  Time next_event_time() const;
  void set_clock(std::unique_ptr<Clock> clock);
  Clock& clock() { return *clock_; }

  // The CPU idles with interrupts enabled (between procedure calls) until machine time `t`.
  // Time never passes kEndOfTime: what would move it beyond (a step, an idle, a wait) is a CpuFault.
  void run_until(Time t);
  // Idles until `n` more timer ticks have been taken.
  void run_ticks(std::uint64_t n);

  // --- the CPU ---
  void step();         // one step: clock, due events, pending interrupts
  void note_change();  // the step changed something: the foreground is not just spinning
  bool interrupts_enabled() const { return interrupt_flag_; }
  void set_interrupt_flag(bool on) { interrupt_flag_ = on; }
  bool in_interrupt_handler() const { return handler_depth_ > 0; }
  std::uint64_t steps() const { return steps_; }
  std::uint64_t foreground_steps() const { return foreground_steps_; }
  std::uint64_t interrupts_taken() const { return interrupts_taken_; }
  // Runs before each foreground step is performed, with that step's number (1 for the first):
  // the place to inject an interrupt between two given steps of a procedure.
  void on_foreground_step(std::function<void(std::uint64_t)> hook) { step_hook_ = std::move(hook); }

  std::uint8_t in(std::uint16_t port);
  void out(std::uint16_t port, std::uint8_t value);
  void int_instruction(std::uint8_t vector);  // INT n: through the vector table
  void call_as_interrupt(FarPtr target);      // PUSHF, CALL FAR

  // --- memory: the interrupt vector table at 0000:0000 ---
  FarPtr vector(std::uint8_t n) const { return vectors_[n]; }
  void set_vector(std::uint8_t n, FarPtr handler) { vectors_[n] = handler; }
  std::uint32_t bios_tick_count() const { return bios_ticks_; }  // 0040:006C
  void count_bios_tick() { ++bios_ticks_; }

  // --- devices ---
  Pic& pic() { return pic_; }
  Timer& timer() { return timer_; }
  Uart& com(int n) { return *coms_.at(static_cast<std::size_t>(n - 1)); }  // COM1 to COM4
  Trace& trace() { return trace_; }
  void record(TraceKind kind, std::uint16_t a, std::uint16_t b, FarPtr target = {});
  // A device's event, at its own time: the machine runs it at the step that reaches that time, a
  // little later.
  void record_at(Time at, TraceKind kind, std::uint16_t a, std::uint16_t b);

 private:
  struct Event {
    Time at;
    std::uint64_t order;
    std::function<void(Time)> action;
  };
  struct Later {
    bool operator()(const Event& x, const Event& y) const {
      return x.at != y.at ? x.at > y.at : x.order > y.order;
    }
  };

  void run_due_events();
  void take_interrupts();
  void enter_handler(FarPtr target, bool clear_interrupt_flag);
  IoDevice* decode(std::uint16_t port, std::uint16_t& offset);
  void check_deadline();
  void advance_to(Time t);
  void idle_toward(Time next);

  Time now_ = 0;
  Time give_up_at_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  std::uint64_t event_order_ = 0;
  std::unique_ptr<Clock> clock_;

  bool interrupt_flag_ = true;
  int handler_depth_ = 0;
  int quiet_steps_ = 0;
  std::uint64_t steps_ = 0, foreground_steps_ = 0, interrupts_taken_ = 0;
  std::function<void(std::uint64_t)> step_hook_;

  std::array<FarPtr, 256> vectors_{};
  std::uint32_t bios_ticks_ = 0;

  Pic pic_;
  Timer timer_;
  std::array<std::unique_ptr<Uart>, 4> coms_;
  Trace trace_;
};

// The COM ports as a PC wires them.
inline constexpr std::array<std::uint16_t, 4> kComBase = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr std::array<int, 4> kComIrq = {4, 3, 4, 3};
inline constexpr std::uint8_t kTimerVector = 0x08;
inline constexpr std::uint8_t kUserTickVector = 0x1C;

// Where the BIOS's handlers live.
inline constexpr FarPtr kBiosTimerHandler{0xFEA5, kBiosSegment};
inline constexpr FarPtr kBiosHardwareDefault{0xFF23, kBiosSegment};
inline constexpr FarPtr kBiosIret{0xFF53, kBiosSegment};

}  // namespace pc
