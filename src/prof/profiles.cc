#include "prof/profiles.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/hooks.h"
#include "prof/capture.h"
#include "prof/stack_table.h"

namespace qb::prof {

namespace {

namespace runtime = core::runtime;

constexpr size_t kMaxStacks = 1024;

uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The frames of an await chain: each coroutine's resume address names its function as it stands.
size_t chainFrames(const runtime::detail::PromiseBase* innermost, uint64_t* out, size_t max) {
  const void* addresses[kMaxDepth];
  const size_t n = runtime::AwaitChain(innermost, addresses, max < kMaxDepth ? max : kMaxDepth);
  for (size_t i = 0; i < n; ++i) {
    out[i] = reinterpret_cast<uintptr_t>(addresses[i]);
  }
  return n;
}

ProfileBuilder contentionBuilder() {
  return ProfileBuilder({{"contentions", "count"}, {"delay", "nanoseconds"}},
                        {"contentions", "count"}, 1);
}

ProfileBuilder fromTable(ProfileBuilder builder, const StackTable& table) {
  table.ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> values) {
    builder.AddSample(frames, values);
  });
  return builder;
}

// Block profile: loop thread only, so no lock.
int64_t block_rate = 0;
uint64_t block_rng = 0x9E3779B97F4A7C15ULL;
std::unique_ptr<StackTable> block_table;

void onBlock(int64_t delay_ns, const runtime::detail::PromiseBase* waiting) {
  if (delay_ns < block_rate &&
      static_cast<int64_t>(nextRandom(block_rng) % static_cast<uint64_t>(block_rate)) >= delay_ns) {
    return;
  }
  uint64_t frames[kMaxDepth];
  const size_t n = chainFrames(waiting, frames, kMaxDepth);
  const int64_t values[2] = {1, delay_ns};
  block_table->Add(std::span<const uint64_t>(frames, n), values);
}

// Mutex profile: any thread.
std::atomic<int> mutex_fraction{0};
std::atomic<uint64_t> mutex_events{0};
std::mutex mutex_mu;
std::unique_ptr<StackTable> mutex_table;  // guarded by mutex_mu

void onContention(int64_t delay_ns) {
  const int fraction = mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0 ||
      mutex_events.fetch_add(1, std::memory_order_relaxed) % static_cast<uint64_t>(fraction) != 0) {
    return;
  }
  uint64_t frames[kMaxDepth];
  // Leaves out this hook and the lock's slow path.
  const size_t n = CaptureStack(frames, kMaxDepth, 2);
  const int64_t values[2] = {fraction, delay_ns * fraction};
  std::lock_guard lock(mutex_mu);
  if (mutex_table) {
    mutex_table->Add(std::span<const uint64_t>(frames, n), values);
  }
}

// Thread creations: recorded from the start of the process, whatever the profiling option.
std::mutex thread_mu;
std::unique_ptr<StackTable> thread_table;  // guarded by thread_mu; made at the first creation

void onThreadCreate() {
  uint64_t frames[kMaxDepth];
  // Leaves out this hook and the runtime's notice.
  const size_t n = CaptureStack(frames, kMaxDepth, 1);
  const int64_t one = 1;
  std::lock_guard lock(thread_mu);
  if (!thread_table) {
    thread_table = std::make_unique<StackTable>(64, kMaxDepth, 1);
  }
  thread_table->Add(std::span<const uint64_t>(frames, n), std::span<const int64_t>(&one, 1));
}

[[maybe_unused]] const bool kThreadHookSet = [] {
  runtime::SetThreadCreateHook(onThreadCreate);
  return true;
}();

}  // namespace

void SetBlockProfileRate(int64_t rate) {
  if (rate <= 0) {
    runtime::SetBlockHook(nullptr);
    block_rate = 0;
    return;
  }
  if (!block_table) {
    block_table = std::make_unique<StackTable>(kMaxStacks, kMaxDepth, 2);
  }
  block_rate = rate;
  runtime::SetBlockHook(onBlock);
}

ProfileBuilder WriteBlockProfile() {
  ProfileBuilder builder = contentionBuilder();
  if (!block_table) {
    return builder;
  }
  return fromTable(std::move(builder), *block_table);
}

int SetMutexProfileFraction(int fraction) {
  if (fraction < 0) {
    fraction = 0;
  }
  {
    std::lock_guard lock(mutex_mu);
    if (fraction > 0 && !mutex_table) {
      mutex_table = std::make_unique<StackTable>(kMaxStacks, kMaxDepth, 2);
    }
  }
  const int previous = mutex_fraction.exchange(fraction);
  runtime::SetContentionHook(fraction > 0 ? onContention : nullptr);
  return previous;
}

ProfileBuilder WriteMutexProfile() {
  ProfileBuilder builder = contentionBuilder();
  std::vector<std::pair<Stack, std::vector<int64_t>>> copied;
  {
    std::lock_guard lock(mutex_mu);
    if (mutex_table) {
      mutex_table->ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> v) {
        copied.emplace_back(Stack(frames.begin(), frames.end()),
                            std::vector<int64_t>(v.begin(), v.end()));
      });
    }
  }
  for (const auto& [frames, values] : copied) {
    builder.AddSample(frames, values);
  }
  return builder;
}

ProfileBuilder WriteGoroutineProfile(const runtime::detail::PromiseBase* self,
                                     const void* self_return) {
  ProfileBuilder builder({{"goroutine", "count"}}, {"goroutine", "count"}, 1);
  const int64_t one = 1;
  runtime::ForEachLiveTask([&](std::string_view name, const runtime::detail::PromiseBase* inner) {
    uint64_t frames[2 * kMaxDepth];
    size_t n = 0;
    size_t chain_from = 0;
    if (self != nullptr && inner == self) {
      n = CaptureStack(frames, kMaxDepth, 0);
      // Below self's running frame the thread's stack is the loop's; and self's own entry in its
      // chain is where it last suspended, the same function again.
      const uint64_t running = reinterpret_cast<uintptr_t>(self_return) - 1;
      for (size_t i = 0; self_return != nullptr && i < n; ++i) {
        if (frames[i] == running) {
          n = i + 1;
          chain_from = 1;
          break;
        }
      }
    }
    uint64_t chain[kMaxDepth];
    const size_t links = chainFrames(inner, chain, kMaxDepth);
    for (size_t i = chain_from; i < links; ++i) {
      frames[n++] = chain[i];
    }
    builder.AddSample(std::span<const uint64_t>(frames, n), std::span<const int64_t>(&one, 1),
                      {Label{"task", std::string(name), 0, ""}});
  });
  return builder;
}

ProfileBuilder WriteThreadCreateProfile() {
  ProfileBuilder builder({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  std::vector<std::pair<Stack, int64_t>> copied;
  {
    std::lock_guard lock(thread_mu);
    if (thread_table) {
      thread_table->ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> v) {
        copied.emplace_back(Stack(frames.begin(), frames.end()), v[0]);
      });
    }
  }
  // The process's first thread was made by no code of ours: it counts as one thread with an empty
  // stack, so that the profile's total is the number of threads the process has made.
  const int64_t one = 1;
  builder.AddSample(std::span<const uint64_t>(), std::span<const int64_t>(&one, 1));
  for (const auto& [frames, count] : copied) {
    builder.AddSample(frames, std::span<const int64_t>(&count, 1));
  }
  return builder;
}

}  // namespace qb::prof
