// The aggregator path: encoding throughput against a floor of copying the same bytes with
// memcpy, the CPU of forwarding one 20-point sample to a UDP socket end to end (with the
// allocations the forwarder makes for it), and how often the loop thread wakes while a datagram
// forwarder waits with nothing pending, and while it paces an agent's usual two samples a second.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/forwarder.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/telemetry/telemetry.h"

namespace {

using namespace std::chrono_literals;
using qb::core::aggregator::encodeObservation;
using qb::core::aggregator::encodeObservationsBinbuf;
using qb::core::aggregator::ExitSignal;
using qb::core::aggregator::SampleQueue;
using qb::core::runtime::BlockOn;
using qb::core::runtime::Task;
using qb::core::telemetry::Observation;
using qb::core::telemetry::Sample;
using qb::core::ts::Ts;

// Names as the API-traffic collector makes them, 37 to 46 bytes; whole-number values, as all
// of the agent's own metrics are, unless fractional ones are asked for.
Sample twentyPoints(Ts second, bool fractional = false) {
  Sample s = qb::core::telemetry::NewSample(1234567, second);
  for (int i = 0; i < 20; ++i) {
    s.Add("agents.qb_docdb_query.api.key" + std::to_string(i) + ".bytes_sent",
          fractional ? i * 1000.37 + 0.1 : i * 1048576.0 + 17, qb::core::telemetry::kTypeTotal);
  }
  return s;
}

// Arg 1: fractional values.
std::vector<Observation> twentyObservations(const benchmark::State& state) {
  return twentyPoints(Ts(1700000000), state.range(0) == 1).GetObservations();
}

void BM_EncodeBinary(benchmark::State& state) {
  const auto obs = twentyObservations(state);
  std::vector<uint8_t> buf(508);
  for (auto _ : state) {
    std::span<const Observation> rest = obs;
    while (!rest.empty()) {
      auto r = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(r.n);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeBinary)->Arg(0)->Arg(1);

// The same bytes the encoder writes, copied into the buffer a header or record at a time.
void BM_EncodeBinaryMemcpyFloor(benchmark::State& state) {
  const auto obs = twentyObservations(state);
  std::vector<uint8_t> buf(508);
  std::vector<std::vector<uint8_t>> pieces;  // each message's header, then its records
  std::vector<size_t> message_starts;
  std::span<const Observation> rest = obs;
  while (!rest.empty()) {
    auto r = encodeObservationsBinbuf(rest, buf);
    message_starts.push_back(pieces.size());
    pieces.emplace_back(buf.begin(), buf.begin() + 16);
    size_t at = 16;
    for (size_t i = 0; i < r.n; ++i) {
      size_t len = 10 + rest[i].Name.size();
      pieces.emplace_back(buf.begin() + static_cast<long>(at),
                          buf.begin() + static_cast<long>(at + len));
      at += len;
    }
    rest = rest.subspan(r.n);
  }
  message_starts.push_back(pieces.size());
  for (auto _ : state) {
    for (size_t m = 0; m + 1 < message_starts.size(); ++m) {
      uint8_t* p = buf.data();
      for (size_t i = message_starts[m]; i < message_starts[m + 1]; ++i) {
        std::memcpy(p, pieces[i].data(), pieces[i].size());
        p += pieces[i].size();
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeBinaryMemcpyFloor)->Arg(0)->Arg(1);

void BM_EncodeText(benchmark::State& state) {
  const auto obs = twentyObservations(state);
  std::string buf;
  buf.reserve(1016);
  for (auto _ : state) {
    buf.clear();
    for (const Observation& o : obs) {
      encodeObservation(o, buf);
      if (buf.size() >= 508) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeText)->Arg(0)->Arg(1);

void BM_EncodeTextMemcpyFloor(benchmark::State& state) {
  const auto obs = twentyObservations(state);
  std::vector<std::string> lines;
  for (const Observation& o : obs) {
    std::string line;
    encodeObservation(o, line);
    lines.push_back(line);
  }
  std::string buf;
  buf.reserve(1016);
  for (auto _ : state) {
    buf.clear();
    for (const std::string& line : lines) {
      buf.append(line);
      if (buf.size() >= 508) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeTextMemcpyFloor)->Arg(0)->Arg(1);

// A loopback UDP socket whose datagrams a thread reads and throws away, standing in for the
// aggregator.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        if (::recv(fd_, buf, sizeof buf, 0) > 0) {
          received_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& Address() const { return address_; }
  uint64_t Received() const { return received_.load(); }

 private:
  int fd_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Closes the queue and runs the loop until the forwarder has handed its token back.
void finish(SampleQueue* samples, ExitSignal* exited) {
  samples->Close();
  BlockOn([](ExitSignal* e) -> Task<void> { (void)co_await e->Recv(); }(exited));
}

Task<void> forwardEach(benchmark::State* state, SampleQueue* samples, uint64_t* allocs) {
  const Ts late = Ts::Now().Add(-1);
  // One sample first, so that buffers and the loop's handler memory are in place.
  samples->TrySend(twentyPoints(late));
  co_await qb::core::runtime::Yield();
  for (auto _ : *state) {
    Sample s = twentyPoints(late);
    uint64_t before = qb::bench::AllocCount();
    samples->TrySend(std::move(s));
    // The forwarder was woken first, so it has sent the sample when this task runs again.
    co_await qb::core::runtime::Yield();
    *allocs += qb::bench::AllocCount() - before;
  }
}

// A late sample (of an earlier second) goes at once, so this is the cost of one sample through
// queue, flattening, encoding and three datagram sends, without the pacing delay.
void BM_ForwardSampleToUdp(benchmark::State& state) {
  Sink sink;
  SampleQueue samples(400);
  ExitSignal exited(1);
  qb::core::runtime::Spawn(
      "forwarder", qb::core::aggregator::SendGobsToAggregator(&samples, &exited, sink.Address(),
                                                              "qb-docdb-query", nullptr));
  BlockOn(qb::core::runtime::SleepFor(40ms));  // past the pacing grid's random start
  uint64_t allocs = 0;
  BlockOn(forwardEach(&state, &samples, &allocs));
  finish(&samples, &exited);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ForwardSampleToUdp);

// Building the sample alone (the collector's cost), for comparison.
void BM_BuildTwentyPointSample(benchmark::State& state) {
  const Ts second = Ts::Now();
  uint64_t before = qb::bench::AllocCount();
  for (auto _ : state) {
    Sample s = twentyPoints(second);
    benchmark::DoNotOptimize(&s);
  }
  state.counters["allocs_per_sample"] = benchmark::Counter(
      static_cast<double>(qb::bench::AllocCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildTwentyPointSample);

int64_t voluntarySwitches() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends the agent's usual two samples (20 and 3 points) at the start of each second.
Task<void> twoSamplesASecond(SampleQueue* samples, std::chrono::seconds length) {
  auto end = std::chrono::system_clock::now() + length;
  while (std::chrono::system_clock::now() < end) {
    auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
    co_await qb::core::runtime::SleepUntil(next + 1ms);
    Ts now = Ts::FromTime(next);
    samples->TrySend(twentyPoints(now));
    Sample small = qb::core::telemetry::NewSample(1234567, now);
    for (int i = 0; i < 3; ++i) {
      small.Add("agents.qb_docdb_query.ticker.sub" + std::to_string(i) + ".drops", 0, 'g');
    }
    samples->TrySend(std::move(small));
  }
}

// Wake-ups of the loop thread (its voluntary context switches: each time it blocks waiting for
// the next event) and its CPU, per second, over a few seconds of a running datagram forwarder.
// Arg 0: nothing to send; arg 1: two samples a second, paced.
void BM_PacketForwarderWakeups(benchmark::State& state) {
  const auto length = std::chrono::seconds(4);
  Sink sink;
  for (auto _ : state) {
    SampleQueue samples(400);
    ExitSignal exited(1);
    qb::core::runtime::Spawn(
        "forwarder", qb::core::aggregator::SendGobsToAggregator(&samples, &exited, sink.Address(),
                                                                "qb-docdb-query", nullptr));
    BlockOn(qb::core::runtime::SleepFor(50ms));
    int64_t switches = voluntarySwitches();
    double cpu = cpuSeconds();
    if (state.range(0) == 0) {
      BlockOn(qb::core::runtime::SleepFor(length));
    } else {
      BlockOn(twoSamplesASecond(&samples, length));
    }
    double seconds = static_cast<double>(length.count());
    state.counters["wakeups_per_s"] = static_cast<double>(voluntarySwitches() - switches) / seconds;
    state.counters["cpu_us_per_s"] = (cpuSeconds() - cpu) * 1e6 / seconds;
    finish(&samples, &exited);
  }
  state.counters["datagrams"] = static_cast<double>(sink.Received());
}
BENCHMARK(BM_PacketForwarderWakeups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// For comparison: a 29 ms timer that fires all second long, as pacing without the sleep would.
void BM_Every29msTimerWakeups(benchmark::State& state) {
  const auto length = std::chrono::seconds(2);
  for (auto _ : state) {
    int64_t switches = voluntarySwitches();
    double cpu = cpuSeconds();
    BlockOn([](std::chrono::seconds len) -> Task<void> {
      qb::core::runtime::Timer t;
      auto end = std::chrono::steady_clock::now() + len;
      while (std::chrono::steady_clock::now() < end) {
        t.ExpiresAfter(29ms);
        co_await t.Wait();
      }
    }(length));
    double seconds = static_cast<double>(length.count());
    state.counters["wakeups_per_s"] = static_cast<double>(voluntarySwitches() - switches) / seconds;
    state.counters["cpu_us_per_s"] = (cpuSeconds() - cpu) * 1e6 / seconds;
  }
}
BENCHMARK(BM_Every29msTimerWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
