// Counts heap allocations in benchmark executables: the global operator new is replaced (in
// alloc_counter.cc, linked into every *_bench executable) by one that counts calls and bytes.
// A benchmark reports what one iteration allocates:
//
//   static void BM_Chain(benchmark::State& state) {
//     bench::AllocReport allocs(state);  // sets "allocs/iter" and "bytes/iter" at scope end
//     for (auto _ : state) { ... }
//   }
//
// Counts are process-wide, so allocations of other threads in the same window are included;
// the benchmarks here run their work on the benchmark thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

struct AllocCounts {
  uint64_t allocs = 0;
  uint64_t bytes = 0;
};
AllocCounts AllocSnapshot();

class AllocReport {
 public:
  explicit AllocReport(benchmark::State& state) : state_(state), start_(AllocSnapshot()) {}
  ~AllocReport();
  AllocReport(const AllocReport&) = delete;
  AllocReport& operator=(const AllocReport&) = delete;

 private:
  benchmark::State& state_;
  AllocCounts start_;
};

}  // namespace bench
