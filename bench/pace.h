// How long a benchmark case runs. `./run bench --smoke` sets ORVA_BENCH_SMOKE: every case then
// runs once, only to show that it still runs, and the smoke run fails a case that ran more often.
// A case that fixes its own length does so through these, so that a smoke run still shortens it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

namespace bench_pace {

inline bool smoke() {
  static const bool on = std::getenv("ORVA_BENCH_SMOKE") != nullptr;
  return on;
}

// BENCHMARK(BM_X)->Apply(bench_pace::iterations<15>)
template <int64_t N>
void iterations(benchmark::internal::Benchmark* b) {
  b->Iterations(smoke() ? 1 : N);
}

// BENCHMARK(BM_X)->Apply(bench_pace::min_time_ms<2000>)
template <int Ms>
void min_time_ms(benchmark::internal::Benchmark* b) {
  if (smoke())
    b->Iterations(1);
  else
    b->MinTime(Ms / 1000.0);
}

}  // namespace bench_pace
