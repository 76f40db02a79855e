// An LD_PRELOAD library that counts the heap allocations of a whole dynamically linked program,
// for scripts/measure: every malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign
// call (libstdc++'s operator new and OpenSSL's allocator end in malloc, so they are counted too).
//
//   QB_MALLOC_COUNT_FILE=/tmp/count LD_PRELOAD=.../libqb_malloc_count.so program ...
//
// A small thread of its own rewrites the file every QB_MALLOC_COUNT_INTERVAL_MS milliseconds
// (default 1000) and once more when the program exits, as one fixed-width line:
//
//   <total> <malloc> <calloc> <realloc> <aligned> <CLOCK_MONOTONIC ns of the count>
//
// so a reader can take two readings and divide by the time between them. The extra thread exists
// only in this measuring mode. Nothing here allocates from the heap while counting: the line is
// formatted into a stack buffer and written with pwrite(2), and the few bytes the dynamic linker
// asks for while the real functions are being looked up come from a static buffer.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using AlignedAllocFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using MemalignFn = void* (*)(size_t, size_t);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
FreeFn real_free;
AlignedAllocFn real_aligned_alloc;
PosixMemalignFn real_posix_memalign;
MemalignFn real_memalign;

enum Kind { kMalloc, kCalloc, kRealloc, kAligned, kKinds };
std::atomic<uint64_t> counts[kKinds];

void count(Kind k) { counts[k].fetch_add(1, std::memory_order_relaxed); }

// dlsym may itself ask for memory (its error state) before the real allocator is known; those
// requests are served from here and never given back.
alignas(std::max_align_t) unsigned char bootstrap[4096];
std::atomic<size_t> bootstrap_used{0};
// Initial-exec: the flag lives in the static TLS block, so reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool resolving = false;

bool fromBootstrap(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= bootstrap && b < bootstrap + sizeof bootstrap;
}

void* bootstrapAlloc(size_t size) {
  size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  size_t at = bootstrap_used.fetch_add(rounded, std::memory_order_relaxed);
  if (at + rounded > sizeof bootstrap) {
    return nullptr;
  }
  return bootstrap + at;  // zero already: static storage, never reused
}

template <class Fn>
void lookUp(Fn* fn, const char* name) {
  *fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve() {
  if (real_malloc != nullptr || resolving) {
    return;
  }
  resolving = true;
  lookUp(&real_calloc, "calloc");
  lookUp(&real_realloc, "realloc");
  lookUp(&real_free, "free");
  lookUp(&real_aligned_alloc, "aligned_alloc");
  lookUp(&real_posix_memalign, "posix_memalign");
  lookUp(&real_memalign, "memalign");
  lookUp(&real_malloc, "malloc");  // last: it marks the set complete
  resolving = false;
  if (real_malloc == nullptr) {
    static const char kMsg[] = "malloc-count: cannot find the real malloc\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(127);
  }
}

// The counting file and its writer thread.
int out_fd = -1;

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeCount() {
  if (out_fd < 0) {
    return;
  }
  uint64_t c[kKinds];
  uint64_t total = 0;
  for (int k = 0; k < kKinds; ++k) {
    c[k] = counts[k].load(std::memory_order_relaxed);
    total += c[k];
  }
  // Fixed width, so that each rewrite covers the previous one completely in a single write.
  char line[160];
  int n = std::snprintf(
      line, sizeof line, "%20llu %20llu %20llu %20llu %20llu %20lld\n",
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(c[kMalloc]),
      static_cast<unsigned long long>(c[kCalloc]), static_cast<unsigned long long>(c[kRealloc]),
      static_cast<unsigned long long>(c[kAligned]), static_cast<long long>(monotonicNs()));
  if (n > 0) {
    (void)!pwrite(out_fd, line, static_cast<size_t>(n), 0);
  }
}

long intervalMs() {
  const char* text = std::getenv("QB_MALLOC_COUNT_INTERVAL_MS");
  if (text == nullptr || *text == '\0') {
    return 1000;
  }
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  return (*end == '\0' && v > 0) ? v : 1000;
}

void* writer(void* arg) {
  const int64_t period = reinterpret_cast<intptr_t>(arg) * 1000000;
  int64_t next = monotonicNs();
  for (;;) {
    next += period;
    timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    writeCount();
  }
  return nullptr;
}

__attribute__((constructor)) void start() {
  resolve();
  const char* path = std::getenv("QB_MALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    return;
  }
  writeCount();
  // The writer must not keep the program alive nor see its signals; it only sleeps and writes.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, nullptr, writer,
                     reinterpret_cast<void*>(static_cast<intptr_t>(intervalMs()))) == 0) {
    pthread_detach(t);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

__attribute__((destructor)) void finish() { writeCount(); }

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
  resolve();
  if (real_malloc == nullptr) {
    return bootstrapAlloc(size);
  }
  count(kMalloc);
  return real_malloc(size);
}

void* calloc(size_t n, size_t size) noexcept {
  resolve();
  if (real_malloc == nullptr) {
    return size != 0 && n > SIZE_MAX / size ? nullptr : bootstrapAlloc(n * size);
  }
  count(kCalloc);
  return real_calloc(n, size);
}

void* realloc(void* p, size_t size) noexcept {
  resolve();
  if (fromBootstrap(p)) {
    // Rare: move the block out of the bootstrap buffer (its old size is unknown, copy what fits).
    void* q = malloc(size);
    if (q != nullptr) {
      auto* end = bootstrap + sizeof bootstrap;
      size_t avail = static_cast<size_t>(end - static_cast<unsigned char*>(p));
      std::memcpy(q, p, size < avail ? size : avail);
    }
    return q;
  }
  if (real_malloc == nullptr) {
    return p == nullptr ? bootstrapAlloc(size) : nullptr;
  }
  count(kRealloc);
  return real_realloc(p, size);
}

void free(void* p) noexcept {
  if (p == nullptr || fromBootstrap(p)) {
    return;
  }
  resolve();
  real_free(p);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  resolve();
  count(kAligned);
  return real_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  resolve();
  count(kAligned);
  return real_posix_memalign(out, alignment, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  resolve();
  count(kAligned);
  return real_memalign(alignment, size);
}

}  // extern "C"
