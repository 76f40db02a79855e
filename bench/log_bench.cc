// What one log line costs the agent: an INFO line formatted and written to the log file (one
// stat(2) and one write(2) besides the formatting), and a DEBUG line that the level filters out,
// which must neither format nor allocate.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation of the process. g++ 12 takes the free() below for a mismatch with this
// very operator new, which is what it pairs with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qb;

// The agent's file destination in a fresh directory, with the default rotation size so that a
// run never rotates mid-measurement.
class LogFileFixture {
 public:
  LogFileFixture() {
    char tmpl[] = "/tmp/qb-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Status used =
        log::UseLogfile(dir_ + "/qb-docdb-query.log", {.MaxSize = 50'000'000, .MaxBackups = 5});
    if (!used) {
      std::abort();
    }
    log::SetLevel(log::kInfo);
  }
  ~LogFileFixture() { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

void BM_InfoLineToLogFile(benchmark::State& state) {
  LogFileFixture fixture;
  int64_t n = 0;
  long before = allocations.load();
  for (auto _ : state) {
    log::Printf("checkin: status %d, %d tasks, took %v", 200, ++n % 9,
                std::chrono::milliseconds(350));
  }
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InfoLineToLogFile);

void BM_FilteredDebugLine(benchmark::State& state) {
  LogFileFixture fixture;
  int64_t n = 0;
  long before = allocations.load();
  for (auto _ : state) {
    log::Debugf("tick %d of %s, late by %v", ++n, "SendLoop", std::chrono::microseconds(n));
    log::Debugln("tick", n, "of", "SendLoop");
  }
  long allocs = allocations.load() - before;
  state.counters["allocs/line"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(2 * state.iterations()));
  if (allocs != 0) {
    state.SkipWithError("a filtered line allocated");
  }
}
BENCHMARK(BM_FilteredDebugLine);

}  // namespace

BENCHMARK_MAIN();
