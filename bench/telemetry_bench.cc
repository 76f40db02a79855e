// The per-second work of building and flattening samples: scrubbing a 40-byte name (one
// allocation, the result) and flattening a 20-point sample (one allocation, the list, when the
// names are moved out; the copying form also copies each long name).

#include <chrono>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "core/telemetry/telemetry.h"

namespace {

using qb::core::telemetry::Sample;

void reportAllocs(benchmark::State& state, uint64_t allocs) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  const std::string name = "Agents.QB-DocDB-Query.API/Hosts.Bytes_Se";
  static_assert(sizeof("Agents.QB-DocDB-Query.API/Hosts.Bytes_Se") - 1 == 40);
  uint64_t before = qb::bench::AllocCount();
  for (auto _ : state) {
    std::string out = qb::core::telemetry::ScrubMetricNameComponent(name);
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocs(state, qb::bench::AllocCount() - before);
}
BENCHMARK(BM_ScrubMetricNameComponent);

Sample twentyPoints() {
  Sample s = qb::core::telemetry::NewSample(1234567, qb::core::ts::Ts(1700000000));
  for (int i = 0; i < 20; ++i) {
    s.Add("agents.qb_docdb_query.api.key" + std::to_string(i) + ".bytes_sent", i,
          qb::core::telemetry::kTypeTotal);
  }
  return s;
}

// Timed by hand around the call alone: copying the prototype and freeing the results would
// otherwise dominate.
void BM_GetObservationsMoved(benchmark::State& state) {
  const Sample prototype = twentyPoints();
  uint64_t allocs = 0;
  for (auto _ : state) {
    Sample s = prototype;
    auto start = std::chrono::steady_clock::now();
    uint64_t before = qb::bench::AllocCount();
    auto obs = std::move(s).GetObservations();
    allocs += qb::bench::AllocCount() - before;
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(obs.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  reportAllocs(state, allocs);
}
BENCHMARK(BM_GetObservationsMoved)->UseManualTime();

void BM_GetObservationsCopied(benchmark::State& state) {
  const Sample s = twentyPoints();
  uint64_t before = qb::bench::AllocCount();
  for (auto _ : state) {
    auto obs = s.GetObservations();
    benchmark::DoNotOptimize(obs.data());
  }
  reportAllocs(state, qb::bench::AllocCount() - before);
}
BENCHMARK(BM_GetObservationsCopied);

}  // namespace

BENCHMARK_MAIN();
