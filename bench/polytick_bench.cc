// What one base tick costs: delivery to 1, 10 and 1000 started subscribers. Delivery must not
// allocate; allocs_per_tick shows it. The second set adds a task parked on every queue, so it
// also counts what the runtime spends waking and re-parking those tasks.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "core/polytick/polytick.h"
#include "core/runtime/loop.h"

namespace {

using namespace std::chrono_literals;
using qb::core::polytick::Subscriber;
using qb::core::polytick::Ticker;
using qb::core::polytick::TickTime;
using qb::core::runtime::Task;

std::vector<std::shared_ptr<Subscriber>> subscribeStarted(Ticker& ticker, int n) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (int i = 0; i < n; ++i) {
    subs.push_back(ticker.Subscribe("subscriber." + std::to_string(i)));
    subs.back()->C();
  }
  return subs;
}

void endTicker(Ticker& ticker, std::vector<std::shared_ptr<Subscriber>>& subs) {
  ticker.Stop();
  for (auto& s : subs) {
    s->Unsubscribe();
  }
  qb::core::runtime::BlockOn([]() -> Task<void> { co_await qb::core::runtime::Yield(); }());
}

// Nobody collects, so every delivery takes the waiting tick back, counts the drop and puts the
// new one: the full path of a due subscriber.
void BM_DeliverTick(benchmark::State& state) {
  auto ticker = Ticker::New(1h, -1ns);
  auto subs = subscribeStarted(*ticker, static_cast<int>(state.range(0)));
  TickTime t{};
  ticker->DeliverForTest(t);
  uint64_t before = qb::bench::AllocCount();
  for (auto _ : state) {
    t += 1s;
    ticker->DeliverForTest(t);
  }
  uint64_t allocs = qb::bench::AllocCount() - before;
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  endTicker(*ticker, subs);
}
BENCHMARK(BM_DeliverTick)->Arg(1)->Arg(10)->Arg(1000);

Task<void> receiveUntilClosed(std::shared_ptr<Subscriber> sub, int64_t* received) {
  // Bound to a name: g++ 12 miscompiles a co_await used directly as a condition.
  while (std::optional<TickTime> t = co_await sub->C().Recv()) {
    ++*received;
  }
}

// Each tick wakes one parked task per subscriber; the loop runs until all of them have taken
// their tick and parked again.
void BM_DeliverTickToWaitingTasks(benchmark::State& state) {
  auto ticker = Ticker::New(1h, -1ns);
  auto subs = subscribeStarted(*ticker, static_cast<int>(state.range(0)));
  int64_t received = 0;
  for (auto& s : subs) {
    qb::core::runtime::Spawn("receiver", receiveUntilClosed(s, &received));
  }
  auto runReady = [] {
    qb::core::runtime::BlockOn([]() -> Task<void> { co_await qb::core::runtime::Yield(); }());
  };
  runReady();
  TickTime t{};
  uint64_t before = qb::bench::AllocCount();
  for (auto _ : state) {
    t += 1s;
    ticker->DeliverForTest(t);
    runReady();
  }
  uint64_t allocs = qb::bench::AllocCount() - before;
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["subscribers"] = static_cast<double>(state.range(0));
  if (received != static_cast<int64_t>(state.iterations()) * state.range(0)) {
    state.SkipWithError("a tick was not received");
  }
  endTicker(*ticker, subs);
}
BENCHMARK(BM_DeliverTickToWaitingTasks)->Arg(1)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
