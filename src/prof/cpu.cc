#include "prof/cpu.h"

#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "prof/capture.h"
#include "prof/stack_table.h"

namespace qb::prof {

namespace {

constexpr int kHz = 100;
constexpr int64_t kPeriodNs = 1'000'000'000 / kHz;
// Distinct stacks kept per pass; an idle agent has a few dozen.
constexpr size_t kMaxStacks = 1024;

// What the handler writes into, made before the timer starts and freed after it stopped. busy
// keeps two threads' handlers from writing at once: the second one drops its sample and counts it,
// as does a handler that could not capture because another capture was under way.
struct CpuState {
  StackTable table{kMaxStacks, kMaxDepth, 2};
  std::atomic<bool> busy{false};
  std::atomic<int64_t> dropped{0};
  // The pass's start as viewers show it, and the clock its length is measured on: a step of the
  // wall clock during the pass must not change the length.
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

std::atomic<bool> running{false};
std::atomic<CpuState*> state{nullptr};
// Handlers between their first and last touch of the state; the stop waits for none to be left.
// The handler counts itself in and then reads the state; the stop clears the state and then reads
// the count. Both pairs are sequentially consistent: with acquire and release alone each side may
// miss the other's write, and a handler still holding the old state would go uncounted.
std::atomic<int> in_handler{0};
bool handler_installed = false;  // loop thread only

void onSigprof(int /*sig*/, siginfo_t* /*info*/, void* ucontext) {
  const int saved_errno = errno;
  in_handler.fetch_add(1);
  CpuState* s = state.load();
  if (s != nullptr) {
    if (!s->busy.exchange(true, std::memory_order_acquire)) {
      uint64_t frames[kMaxDepth];
      const size_t n = CaptureInterrupted(ucontext, frames, kMaxDepth);
      if (n > 0) {
        const int64_t values[2] = {1, kPeriodNs};
        s->table.Add(std::span<const uint64_t>(frames, n), values);
      } else {
        s->dropped.fetch_add(1, std::memory_order_relaxed);
      }
      s->busy.store(false, std::memory_order_release);
    } else {
      s->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  in_handler.fetch_sub(1, std::memory_order_release);
  errno = saved_errno;
}

Status setTimer(long usec) {
  itimerval t{};
  t.it_interval.tv_usec = usec;
  t.it_value.tv_usec = usec;
  if (setitimer(ITIMER_PROF, &t, nullptr) != 0) {
    return Fail(std::string("setitimer: ") + std::strerror(errno));
  }
  return Ok();
}

}  // namespace

Status StartCPUProfile() {
  if (running.exchange(true)) {
    return Fail("processor profiling is already running in this process");
  }
  // The handler stays installed once set: a signal still on its way after a stop then lands in
  // a handler that finds no state and returns, where the default action would end the process.
  if (!handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = onSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) {
      running.store(false);
      return Fail(std::string("sigaction: ") + std::strerror(errno));
    }
    handler_installed = true;
  }
  state.store(new CpuState(), std::memory_order_release);
  if (Status armed = setTimer(kPeriodNs / 1000); !armed) {
    delete state.exchange(nullptr);
    running.store(false);
    return armed;
  }
  return Ok();
}

ProfileBuilder StopCPUProfile() {
  ProfileBuilder builder({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                         kPeriodNs);
  if (!running.load()) {
    return builder;
  }
  (void)setTimer(0);
  std::unique_ptr<CpuState> s(state.exchange(nullptr));
  while (in_handler.load() != 0) {
    sched_yield();
  }
  builder.SetTime(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s->start.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                           s->started)
          .count());
  s->table.ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> values) {
    builder.AddSample(frames, values);
  });
  if (int64_t dropped = s->dropped.load(); dropped > 0) {
    const uint64_t frame = kTruncatedFrame;
    const int64_t values[2] = {dropped, dropped * kPeriodNs};
    builder.AddSample(std::span<const uint64_t>(&frame, 1), values);
  }
  running.store(false);
  return builder;
}

}  // namespace qb::prof
