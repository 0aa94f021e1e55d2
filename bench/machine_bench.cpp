// Host cost of the emulated PC and of the link's procedures. These figures depend on the host
// and its load; the ones in machine time are printed by seriallink-figures.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/io.h"
#include "platform/machine.h"
#include "platform/runtime.h"
#include "platform/scripted_peer.h"
#include "platform/shared.h"
#include "seriallink/link_state.h"
#include "seriallink/seriallink.h"
#include "tests/support/booted_pc.h"

namespace {

constexpr int kFreeLine = 5;  // unwired on a PC with two COM ports
constexpr std::uint8_t kFreeLineVector = 0x08 + kFreeLine;
constexpr std::uint8_t kMaskOnlyFreeLineOpen = static_cast<std::uint8_t>(~(1u << kFreeLine));

void end_of_interrupt() { pc::outb(pc::Pic::kCommandPort, pc::Pic::kNonSpecificEoi); }

// A PC with the link loaded and open on COM1, IRQ 4, a scripted printer on the line.
struct OpenLink : test::BootedPc {
  OpenLink() { call("RS_INIT", {rt::Item::number(1), rt::Item::number(4)}); }
};

// One step of the CPU: a store of a field shared with a handler (the clock moves on by a step,
// due events run, pending interrupts are looked at).
void BM_Step(benchmark::State& state) {
  pc::Machine machine;
  pc::Shared<std::uint16_t> field{0};
  std::uint16_t n = 0;
  for (auto _ : state) field.store(++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Step);

// A spinning load: after a few unchanged steps the clock jumps to the next event.
void BM_SpinningLoad(benchmark::State& state) {
  pc::Machine machine;
  pc::Shared<std::uint16_t> field{7};
  for (auto _ : state) benchmark::DoNotOptimize(field.load());
}
BENCHMARK(BM_SpinningLoad);

// One interrupt taken between two steps: a rising edge on a free line, acknowledge, vector
// lookup and a handler that only ends the interrupt; less BM_Step, that is the dispatch.
void BM_InterruptDispatch(benchmark::State& state) {
  pc::Machine machine;
  machine.set_vector(kFreeLineVector, pc::code_address(end_of_interrupt, "EOI_ONLY"));
  pc::outb(pc::Pic::kMaskPort, kMaskOnlyFreeLineOpen);
  pc::Shared<std::uint16_t> field{0};
  std::uint16_t n = 0;
  for (auto _ : state) {
    machine.pic().set_input(kFreeLine, 0, true);
    field.store(++n);
    machine.pic().set_input(kFreeLine, 0, false);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(machine.interrupts_taken()));
}
BENCHMARK(BM_InterruptDispatch);

// A received byte: it lands, the next step takes the interrupt into the link's receive handler,
// which stores it in the ring. The ring is emptied behind the handler's back.
void BM_ReceiveInterrupt(benchmark::State& state) {
  OpenLink pc;
  pc::Shared<std::uint16_t> field{0};
  std::uint16_t n = 0;
  for (auto _ : state) {
    pc.machine.com(1).land(0x41);
    field.store(++n);
    seriallink::link.rx_tail.poke(seriallink::link.rx_head.peek());
  }
}
BENCHMARK(BM_ReceiveInterrupt);

// A printer frame of 20 characters, about 21 ms of line time.
void BM_SendFrame(benchmark::State& state) {
  OpenLink pc;
  const rt::Item frame = rt::Item::character("\x1bP1;0$h" + std::string(11, 'x') + "\x1b\\");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pc.procedures.call("RS_SEND", {frame}));
    pc.peer.clear_received();
  }
}
BENCHMARK(BM_SendFrame)->Unit(benchmark::kMicrosecond);

// RS_RECV on an empty ring with TIMEOUT(-1): 65,535 ticks, just under an hour of machine time.
void BM_RecvWaitsOutAnHour(benchmark::State& state) {
  OpenLink pc;
  pc.procedures.call("TIMEOUT", {rt::Item::number(-1)});
  for (auto _ : state) benchmark::DoNotOptimize(pc.procedures.call("RS_RECV"));
}
BENCHMARK(BM_RecvWaitsOutAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// RS_POLL through the run time's symbol table, a byte waiting each time.
void BM_PollThroughTheRunTime(benchmark::State& state) {
  OpenLink pc;
  for (auto _ : state) {
    seriallink::link.rx_head.poke((seriallink::link.rx_tail.peek() + 1) & seriallink::kRingMask);
    benchmark::DoNotOptimize(pc.procedures.call("RS_POLL"));
  }
}
BENCHMARK(BM_PollThroughTheRunTime);

}  // namespace
