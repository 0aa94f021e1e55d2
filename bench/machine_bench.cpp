#include <benchmark/benchmark.h>

#include "platform/machine.h"
#include "platform/shared.h"

// One emulated step: a load of a field shared with a handler.
static void BM_SharedLoad(benchmark::State& state) {
  pc::Machine machine;
  pc::Shared<std::uint16_t> field{7};
  for (auto _ : state) benchmark::DoNotOptimize(field.load());
}
BENCHMARK(BM_SharedLoad);
