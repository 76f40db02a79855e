#include "core/runtime/frame_pool.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/task.h"

namespace qb::core::runtime {
namespace {

using detail::AllocateFrame;
using detail::FreeFrame;

// A frame in flight between threads, filled with a pattern of its own so that two frames handed
// out over the same memory show up as a broken pattern.
struct Frame {
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char tag = 0;
};

Frame make(size_t size, unsigned char tag) {
  Frame f{static_cast<unsigned char*>(AllocateFrame(size)), size, tag};
  std::memset(f.data, tag, size);
  return f;
}

bool intact(const Frame& f) {
  for (size_t i = 0; i < f.size; ++i) {
    if (f.data[i] != f.tag) {
      return false;
    }
  }
  return true;
}

// Frames made on one thread and freed on another join the freeing thread's lists; threads come
// and go, giving back what they cached. Several threads at once, every size class and the heap
// beyond it, each frame checked before it is freed.
TEST(FramePoolTest, FramesCrossThreadsWithoutSharingMemory) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  constexpr int kFramesPerThread = 3000;
  std::mutex mu;
  std::deque<Frame> handed;  // made by one thread, freed by whichever takes it
  std::atomic<int> broken{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Frame> own;
        for (int i = 0; i < kFramesPerThread; ++i) {
          // Sizes across all classes (64-byte granules up to 2 KiB) and past them.
          const size_t size = 1 + static_cast<size_t>((i * 97 + t * 31) % 2300);
          Frame f = make(size, static_cast<unsigned char>(1 + (t * kFramesPerThread + i) % 251));
          if (i % 2 == 0) {
            own.push_back(f);
          } else {
            std::lock_guard lock(mu);
            handed.push_back(f);
          }
          if (i % 3 == 0) {
            Frame other{};
            {
              std::lock_guard lock(mu);
              if (!handed.empty()) {
                other = handed.front();
                handed.pop_front();
              }
            }
            if (other.data != nullptr) {
              broken += intact(other) ? 0 : 1;
              FreeFrame(other.data, other.size);
            }
          }
          if (own.size() > 16) {
            broken += intact(own.front()) ? 0 : 1;
            FreeFrame(own.front().data, own.front().size);
            own.erase(own.begin());
          }
        }
        for (const Frame& f : own) {
          broken += intact(f) ? 0 : 1;
          FreeFrame(f.data, f.size);
        }
      });
    }
    for (std::thread& th : threads) {
      th.join();
    }
  }
  // What is left was made by threads that have ended; this thread frees it.
  for (const Frame& f : handed) {
    broken += intact(f) ? 0 : 1;
    FreeFrame(f.data, f.size);
  }
  EXPECT_EQ(broken.load(), 0);
}

Task<int> twice(int x) { co_return 2 * x; }

// A task made on one thread and run and destroyed on the loop thread: its frame comes from the
// maker's pool and goes back to the loop thread's.
TEST(FramePoolTest, ATaskMadeOnAnotherThreadRunsAndEndsOnTheLoop) {
  std::vector<Task<int>> made;
  std::thread maker([&made] {
    for (int i = 0; i < 100; ++i) {
      made.push_back(twice(i));
    }
  });
  maker.join();
  int sum = 0;
  for (Task<int>& t : made) {
    sum += BlockOn(std::move(t));
  }
  EXPECT_EQ(sum, 2 * 99 * 100 / 2);
}

}  // namespace
}  // namespace qb::core::runtime
