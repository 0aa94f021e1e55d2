/*
 * Moves an emulated PC forward one CPU step at a time: the clock advances, queued events that have
 * come due run, and then pending interrupts are taken. The free functions for ports, vectors and
 * shared data act on the newest live machine and take such a step before their own effect.
 * Interrupts find their code through a process-wide map from far addresses to routines, which the
 * machine's constructor fills with the BIOS handlers. Steps that change nothing are counted, and
 * enough of them in a row let the clock idle straight to the next event.
 */
#include "platform/machine.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/io.h"
#include "platform/shared.h"

namespace pc {

// --- code addresses ---------------------------------------------------------------------------

namespace {

// Two indexes over the same placements, written together by place_routine. Entries are never
// erased, so the views that routine_name returns stay valid.
struct CodeMap {
  std::map<std::uint32_t, std::pair<Routine, std::string>> by_address;
  std::map<Routine, FarPtr> by_routine;
  std::uint16_t next_program_offset = 0;
};

CodeMap& code_map() {
  static CodeMap map;
  return map;
}

// Segment and offset stay separate in the key: 1000:0010 gives 0x10000010 and 1001:0000 gives
// 0x10010000, two keys although real mode maps both to one physical byte.
std::uint32_t linear_key(FarPtr p) { return std::uint32_t{p.segment} << 16 | p.offset; }

}  // namespace

void place_routine(Routine routine, std::string_view name, FarPtr at) {
  CodeMap& map = code_map();
  const auto known = map.by_routine.find(routine);
  if (known != map.by_routine.end()) {
    // Placing a routine again at its own address does nothing, which lets each new machine call
    // place_bios.
    if (known->second == at) return;
    throw CpuFault("routine " + std::string(name) + " already lives at " + format_far(known->second));
  }
  if (map.by_address.count(linear_key(at)) != 0) throw CpuFault("address " + format_far(at) + " is taken");
  map.by_address[linear_key(at)] = {routine, std::string(name)};
  map.by_routine[routine] = at;
}

FarPtr code_address(Routine routine, std::string_view name) {
  CodeMap& map = code_map();
  const auto known = map.by_routine.find(routine);
  if (known != map.by_routine.end()) return known->second;
  const FarPtr at{map.next_program_offset, kProgramCodeSegment};
  // Addresses run 1000:0000, 1000:0010 and so on. After 4,096 of them the offset wraps to 0, and
  // place_routine then throws because that address is taken.
  map.next_program_offset = static_cast<std::uint16_t>(map.next_program_offset + 0x10);
  place_routine(routine, name, at);
  return at;
}

Routine routine_at(FarPtr p) {
  const CodeMap& map = code_map();
  const auto it = map.by_address.find(linear_key(p));
  return it == map.by_address.end() ? nullptr : it->second.first;
}

std::string_view routine_name(FarPtr p) {
  const CodeMap& map = code_map();
  const auto it = map.by_address.find(linear_key(p));
  return it == map.by_address.end() ? std::string_view{} : std::string_view{it->second.second};
}

void call_interrupt_handler(FarPtr target) { Machine::current().call_as_interrupt(target); }

// --- the BIOS ---------------------------------------------------------------------------------

namespace {

// INT 08h: count the tick in the BIOS data area, give the program its tick through INT 1Ch, then
// end the interrupt at the controller.
void bios_timer_interrupt() {
  Machine& m = Machine::current();
  m.count_bios_tick();
  m.int_instruction(kUserTickVector);
  // After entry by a hardware interrupt the flag is still clear here, so the step that this OUT
  // takes lets no further interrupt in before the handler returns.
  outb(Pic::kCommandPort, Pic::kNonSpecificEoi);
}

// The other hardware vectors of the first controller: end the interrupt and return.
void bios_hardware_default() { outb(Pic::kCommandPort, Pic::kNonSpecificEoi); }

// INT 1Ch as the BIOS leaves it: a bare IRET.
void bios_iret() {}

void place_bios() {
  place_routine(bios_timer_interrupt, "BIOS_TIMER", kBiosTimerHandler);
  place_routine(bios_hardware_default, "BIOS_HW_DEFAULT", kBiosHardwareDefault);
  place_routine(bios_iret, "BIOS_IRET", kBiosIret);
}

// Every machine alive, oldest first; the program runs on the newest. Kept as a list so that
// machines may be destroyed in any order.
std::vector<Machine*>& live_machines() {
  static std::vector<Machine*> machines;
  return machines;
}

}  // namespace

// --- clocks and the timer ---------------------------------------------------------------------

Time VirtualClock::idle(Time now, Time next_event) {
  if (next_event == kNever) throw CpuFault("the machine waits for ever: no device has anything left to do");
  return std::max(now, next_event);
}

// Ticks count from 1, so tick 3 is due two periods after first_tick_. Zero is handled apart
// because n - 1 would wrap, and the range is checked by division so that the multiplication below
// cannot overflow.
Time Timer::tick_time(std::uint64_t n) const {
  if (n == 0) return first_tick_ - kTickPeriod;
  const Time periods_before_the_end = (kEndOfTime - first_tick_) / kTickPeriod;
  if (periods_before_the_end < 0 || n - 1 > static_cast<std::uint64_t>(periods_before_the_end)) return kNever;
  return first_tick_ + static_cast<Time>(n - 1) * kTickPeriod;
}

// This runs while the Machine is still being constructed, so the event queue and its order counter
// must be initialized before the timer member.
Timer::Timer(Machine& machine, Time first_tick) : machine_(machine), first_tick_(first_tick) {
  machine_.schedule(first_tick_, [this](Time at) { rise(at, 0); });
}

// Raises the input, plans its fall half a period later and plans the next rise. Queued events are
// not withdrawn; those from an older generation find that their number no longer matches and do
// nothing.
void Timer::rise(Time at, std::uint64_t generation) {
  if (generation != generation_) return;
  ++ticks_;
  machine_.pic().set_input(0, 0, true);
  machine_.schedule(at + kTickPeriod / 2, [this, generation](Time) {
    if (generation == generation_) machine_.pic().set_input(0, 0, false);
  });
  machine_.schedule(tick_time(ticks_ + 1), [this, generation](Time next) { rise(next, generation); });
}

// Shifts the whole tick grid so that the next tick falls now. With ticks_ at 5, first_tick_
// becomes now minus 5 periods, so tick 6 is due now and tick 7 one period later. The new
// generation disables the rise and fall already queued, and the input is lowered first so that
// rise finds it low.
void Timer::tick_now() {
  const Time now = machine_.now();
  ++generation_;
  first_tick_ = now - static_cast<Time>(ticks_) * kTickPeriod;  // tick ticks_ + 1 comes now
  machine_.pic().set_input(0, 0, false);
  rise(now, generation_);
}

// --- the machine ------------------------------------------------------------------------------

Machine::Machine(MachineOptions options)
    : give_up_at_(options.give_up_at),
      clock_(std::make_unique<VirtualClock>()),
      timer_(*this, options.first_tick) {
  place_bios();
  for (std::uint8_t v = Pic::kVectorBase; v < Pic::kVectorBase + 8; ++v) vectors_[v] = kBiosHardwareDefault;
  // Follows the loop so that the timer keeps its own handler instead of the default.
  vectors_[kTimerVector] = kBiosTimerHandler;
  vectors_[kUserTickVector] = kBiosIret;
  for (int n = 1; n <= 4; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    coms_[i] = std::make_unique<Uart>(*this, n, kComBase[i], kComIrq[i]);
  }
  // Comes last, so a machine whose construction throws never becomes the current one.
  live_machines().push_back(this);
}

Machine::~Machine() { std::erase(live_machines(), this); }

Machine& Machine::current() {
  if (live_machines().empty()) throw CpuFault("no emulated PC is running");
  return *live_machines().back();
}

bool Machine::exists() { return !live_machines().empty(); }

void Machine::schedule(Time at, std::function<void(Time)> action) {
  events_.push(Event{at, event_order_++, std::move(action)});
}

Time Machine::next_event_time() const { return events_.empty() ? kNever : events_.top().at; }

void Machine::set_clock(std::unique_ptr<Clock> clock) { clock_ = std::move(clock); }

void Machine::check_deadline() {
  if (now_ > give_up_at_)
    throw CpuFault("the program was still running at " + format_time(now_) + " s of machine time");
}

// The limit is checked before the store, so now_ keeps its previous value when this throws.
void Machine::advance_to(Time t) {
  if (t > kEndOfTime) {
    constexpr double kSecondsPerYear = 365.25 * 24 * 3'600;
    char years[32];
    std::snprintf(years, sizeof years, "%.1f", seconds(kEndOfTime) / kSecondsPerYear);
    throw CpuFault(std::string("the machine's clock has come to its end, after ") + years +
                   " years of machine time: the run cannot go on");
  }
  now_ = t;
}

// An idle toward an event after the end (the timer's ticks after it are due at kNever) stops one
// unit beyond the end, which ends the run.
void Machine::idle_toward(Time next) { advance_to(clock_->idle(now_, std::min(next, kEndOfTime + 1))); }

void Machine::run_due_events() {
  while (!events_.empty() && events_.top().at <= now_) {
    // The event is moved out and popped before its action runs, because the action may schedule
    // others and so rearrange the queue.
    Event e = std::move(const_cast<Event&>(events_.top()));
    events_.pop();
    note_change();
    // The action gets its due time, not now_. After a leap over several tick periods, each tick
    // therefore plans the next from its own time, and this loop runs them all in order.
    e.action(e.at);
  }
}

void Machine::note_change() { quiet_steps_ = 0; }

// Events run before interrupts are looked at, so a request raised by an event due now can be taken
// in this same step. Warping is barred inside handlers, whose steps are charged normally.
void Machine::step() {
  if (quiet_steps_ >= kQuietStepsBeforeWarp && handler_depth_ == 0) {
    idle_toward(next_event_time());
    // A clock may return before the event is due, as the real-time clock does on input; the
    // program then gets a fresh run of quiet steps to react in.
    quiet_steps_ = 0;
  } else {
    advance_to(clock_->after_step(now_));
  }
  check_deadline();
  ++steps_;
  ++quiet_steps_;
  run_due_events();
  if (handler_depth_ == 0) {
    ++foreground_steps_;
    if (step_hook_) step_hook_(foreground_steps_);
  }
  take_interrupts();
}

void Machine::take_interrupts() {
  // The flag is read anew each round: enter_handler has restored it by then, so requests still
  // pending are served one after another within one step.
  while (interrupt_flag_ && pic_.request_pending()) {
    const std::uint8_t v = pic_.acknowledge();
    ++interrupts_taken_;
    note_change();
    record(TraceKind::hardware_interrupt, static_cast<std::uint16_t>(pic_.line_of_last_acknowledge()), v,
           vectors_[v]);
    enter_handler(vectors_[v], true);
  }
}

// Runs the handler at `target` as an interrupt runs it: its IRET gives back the flags that were
// pushed on the way in. An interrupt or INT clears the interrupt flag on entry; PUSHF with a far
// call leaves the caller's flags as they are.
void Machine::enter_handler(FarPtr target, bool clear_interrupt_flag) {
  // The lookup precedes any change of state, so a fault here leaves flag and depth as they were.
  const Routine routine = routine_at(target);
  if (routine == nullptr)
    throw CpuFault("CPU fault: far call to " + format_far(target) + ", where no code lives");
  // Restoring in a destructor also covers an exception that leaves the handler. The flag is saved
  // before it is cleared below, and whatever the handler did to it is undone.
  struct FlagsRestore {
    Machine& m;
    bool saved;
    ~FlagsRestore() {
      m.interrupt_flag_ = saved;
      --m.handler_depth_;
    }
  } restore{*this, interrupt_flag_};
  if (clear_interrupt_flag) interrupt_flag_ = false;
  ++handler_depth_;
  routine();
}

void Machine::int_instruction(std::uint8_t vector) {
  record(TraceKind::software_interrupt, vector, 0, vectors_[vector]);
  enter_handler(vectors_[vector], true);
}

void Machine::call_as_interrupt(FarPtr target) {
  record(TraceKind::far_call, 0, 0, target);
  enter_handler(target, false);
}

// Lets time pass without foreground steps, stopping at each event on the way. With now_ at 100, an
// event at 130 and t at 200, it idles to 130, serves that, then goes on to 200. Steps taken by
// handlers can carry now_ beyond t.
void Machine::run_until(Time t) {
  for (;;) {
    const Time next = std::min(next_event_time(), t);
    if (next > now_) idle_toward(next);
    check_deadline();
    run_due_events();
    take_interrupts();
    if (now_ >= t) return;
  }
}

void Machine::run_ticks(std::uint64_t n) {
  const std::uint64_t ticks = timer_.ticks();
  // A sum that would overflow becomes kNever, so the run goes on until the deadline or the end of
  // the clock throws.
  run_until(n > UINT64_MAX - ticks ? kNever : timer_.tick_time(ticks + n));
}

IoDevice* Machine::decode(std::uint16_t port, std::uint16_t& offset) {
  if (port == Pic::kCommandPort || port == Pic::kMaskPort) {
    offset = port;
    return &pic_;
  }
  for (const auto& com : coms_) {
    if (port >= com->base() && port < com->base() + 8) {
      offset = port;
      return com.get();
    }
  }
  return nullptr;
}

std::uint8_t Machine::in(std::uint16_t port) {
  step();
  std::uint16_t p = port;
  IoDevice* device = decode(port, p);
  std::uint8_t value = 0xFF;  // nothing drives an undecoded ISA port
  if (device != nullptr) {
    bool changed = false;
    value = device->read(p, changed);
    // A read that changes nothing leaves the quiet count running, which is how a loop polling a
    // status port comes to be warped.
    if (changed) note_change();
  }
  record(TraceKind::port_in, port, value);
  return value;
}

void Machine::out(std::uint16_t port, std::uint8_t value) {
  step();
  note_change();
  std::uint16_t p = port;
  if (IoDevice* device = decode(port, p)) device->write(p, value);
  record(TraceKind::port_out, port, value);
}

void Machine::record(TraceKind kind, std::uint16_t a, std::uint16_t b, FarPtr target) {
  trace_.add(TraceRecord{now_, kind, a, b, target, 1});
}

void Machine::record_at(Time at, TraceKind kind, std::uint16_t a, std::uint16_t b) {
  trace_.add(TraceRecord{at, kind, a, b, {}, 1});
}

// --- the narrow interfaces the program uses ---------------------------------------------------

std::uint8_t inb(std::uint16_t port) { return Machine::current().in(port); }
void outb(std::uint16_t port, std::uint8_t value) { Machine::current().out(port, value); }

// Takes no step and costs no time; it only restarts the quiet count.
void count_register_changed() {
  if (Machine::exists()) Machine::current().note_change();
}

void shared_access_step(bool store) {
  if (!Machine::exists()) return;  // no machine: no interrupts that could come between
  Machine& m = Machine::current();
  m.step();
  // Loads do not restart the quiet count, so a loop that merely watches a shared variable can be
  // warped to the next event.
  if (store) m.note_change();
}

}  // namespace pc

namespace dos {

pc::FarPtr get_vector(std::uint8_t vector) {
  pc::Machine& m = pc::Machine::current();
  m.step();
  m.note_change();
  const pc::FarPtr handler = m.vector(vector);
  m.record(pc::TraceKind::get_vector, vector, 0, handler);
  return handler;
}

void set_vector(std::uint8_t vector, pc::FarPtr handler) {
  pc::Machine& m = pc::Machine::current();
  // An interrupt taken in this step still goes through the old vector, since the store comes after
  // it.
  m.step();
  m.note_change();
  m.set_vector(vector, handler);
  m.record(pc::TraceKind::set_vector, vector, 0, handler);
}

}  // namespace dos
