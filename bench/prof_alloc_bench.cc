// The allocation path with the self-profiler's operator new: with heap sampling off (one branch),
// on at one sample per 4096 bytes, and plain malloc/free beside them for reference.

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "prof/heap.h"

namespace {

void newDelete(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}

void BM_NewDeleteSamplingOff(benchmark::State& state) {
  qb::prof::SetHeapSampleRate(0);
  newDelete(state);
}

void BM_NewDeleteSampling4096(benchmark::State& state) {
  const int64_t previous = qb::prof::SetHeapSampleRate(4096);
  newDelete(state);
  qb::prof::SetHeapSampleRate(previous);
}

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1024);
BENCHMARK(BM_NewDeleteSamplingOff)->Arg(64)->Arg(1024);
BENCHMARK(BM_NewDeleteSampling4096)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
