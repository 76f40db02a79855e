// The profiler against the loader's lock. libunwind steps a frame it has not met before under its
// own lock and, holding it, takes the loader's lock (dl_iterate_phdr) to find the frame's table.
// So nothing may capture a stack inside a dl_iterate_phdr callback, and a profiling signal that
// lands on a thread holding the loader's lock must still come back. This program puts its own
// dl_iterate_phdr and stack walkers in front of the libraries', which every caller in the process
// then meets, to see who holds the loader's lock and to hold it on purpose. It is built only
// without sanitizers, whose runtimes intercept the same functions.

#include <dlfcn.h>
#include <link.h>
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prof/capture.h"
#include "prof/cpu.h"
#include "prof/heap.h"
#include "prof/profile.h"
#include "prof/symbols.h"

namespace {

using PhdrWalker = int (*)(int (*)(dl_phdr_info*, size_t, void*), void*);
using CursorStarter = int (*)(unw_cursor_t*, unw_context_t*);
using FrameWalker = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);

// libunwind's names carry the architecture: unw_init_local is a macro for the real one.
#define QB_NAME_OF(fn) QB_NAME_TEXT(fn)
#define QB_NAME_TEXT(fn) #fn

// Looked up before any test runs: dlsym itself takes the loader's locks.
const auto real_dl_iterate_phdr = reinterpret_cast<PhdrWalker>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
const auto real_unw_init_local =
    reinterpret_cast<CursorStarter>(dlsym(RTLD_NEXT, QB_NAME_OF(unw_init_local)));
const auto real_unwind_backtrace =
    reinterpret_cast<FrameWalker>(dlsym(RTLD_NEXT, "_Unwind_Backtrace"));

thread_local bool in_loader_callback = false;  // this thread runs a dl_iterate_phdr callback
std::atomic<int> unwinds_under_loader_lock{0};

struct Wrapped {
  int (*callback)(dl_phdr_info*, size_t, void*);
  void* data;
};

int wrappedCallback(dl_phdr_info* info, size_t size, void* data) {
  auto* w = static_cast<Wrapped*>(data);
  const bool outer = in_loader_callback;
  in_loader_callback = true;
  const int r = w->callback(info, size, w->data);
  in_loader_callback = outer;
  return r;
}

// Holds the loader's lock from its first callback until released; stands for any code that
// runs under it (an exception's unwinder, the symbolizer).
std::atomic<bool> holder_has_lock{false};
std::atomic<bool> holder_may_leave{false};

int holdLoaderLock(dl_phdr_info* /*info*/, size_t /*size*/, void* /*data*/) {
  holder_has_lock.store(true);
  sigset_t any;
  sigemptyset(&any);
  while (!holder_may_leave.load()) {
    sigsuspend(&any);  // returns after a signal's handler has run on this thread
  }
  return 1;
}

// Ends the test process when threads stay stuck: a deadlocked test cannot clean up after itself.
void joinOrDie(std::thread& t, const std::atomic<bool>& finished, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "deadlock: %s never finished\n", what);
      std::fflush(stderr);
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
}

}  // namespace

extern "C" int dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  Wrapped w{callback, data};
  return real_dl_iterate_phdr(wrappedCallback, &w);
}

extern "C" _Unwind_Reason_Code _Unwind_Backtrace(_Unwind_Trace_Fn fn, void* data) {
  if (in_loader_callback) {
    unwinds_under_loader_lock.fetch_add(1);
  }
  return real_unwind_backtrace(fn, data);
}

extern "C" int unw_init_local(unw_cursor_t* cursor, unw_context_t* context) {
  if (in_loader_callback) {
    unwinds_under_loader_lock.fetch_add(1);
  }
  return real_unw_init_local(cursor, context);
}

namespace qb::prof {
namespace {

// Writing a profile names its addresses, and the names' reader walks the loaded files under the
// loader's lock. With every allocation sampled, an allocation in that walk would capture a stack
// there, which hung the test suite once another thread was inside libunwind.
TEST(ProfilerLockOrderTest, NothingIsSampledWhileTheLoadersLockIsHeld) {
  ASSERT_NE(real_dl_iterate_phdr, nullptr);
  ASSERT_NE(real_unw_init_local, nullptr);
  ASSERT_NE(real_unwind_backtrace, nullptr);
  if (!SamplesOperatorNew()) {
    GTEST_SKIP() << "this build's operator new is not the sampler's";
  }
  std::vector<char*> keep;
  keep.reserve(64);
  const int64_t previous = SetHeapSampleRate(1);
  for (int i = 0; i < 64; ++i) {
    keep.push_back(new char[100]);
  }
  const Symbolizer symbolizer;
  const std::string encoded = WriteHeapProfile().Encode();
  SetHeapSampleRate(previous);
  for (char* p : keep) {
    delete[] p;
  }
  EXPECT_FALSE(symbolizer.Modules().empty());
  EXPECT_FALSE(encoded.empty());
  EXPECT_EQ(unwinds_under_loader_lock.load(), 0)
      << "a stack was captured inside a dl_iterate_phdr callback";
}

// SIGPROF landing on a thread that holds the loader's lock, while another thread keeps capturing
// stacks: the handler must come back. Made on purpose, this hung when captures held libunwind's
// lock while they waited for the loader's, and the handler waited for libunwind's.
TEST(ProfilerLockOrderTest, ASignalOnAThreadHoldingTheLoadersLockComesBack) {
  ASSERT_TRUE(StartCPUProfile());

  std::atomic<bool> holder_done{false};
  pthread_t holder_handle{};
  std::thread holder([&] {
    holder_handle = pthread_self();
    real_dl_iterate_phdr(holdLoaderLock, nullptr);
    holder_done.store(true);
  });
  while (!holder_has_lock.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<bool> capturer_done{false};
  std::atomic<int> captures{0};
  std::thread capturer([&] {
    uint64_t frames[kMaxDepth];
    while (!holder_done.load()) {
      (void)CaptureStack(frames, kMaxDepth, 0);
      captures.fetch_add(1);
    }
    capturer_done.store(true);
  });
  while (captures.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  holder_may_leave.store(true);
  pthread_kill(holder_handle, SIGPROF);
  joinOrDie(holder, holder_done, "the thread holding the loader's lock");
  joinOrDie(capturer, capturer_done, "the capturing thread");
  (void)StopCPUProfile();
}

}  // namespace
}  // namespace qb::prof
