// Built beside the static agent, with its link options, and run by the architecture checks: the
// processor profiler's signal timer must fire on this machine and its handler must walk each
// interrupted stack from the signal's context to the stack's start, on the main thread and on
// another one. An idle agent earns too few samples to show that; this program spins on both
// threads under the profiler for a second of processor time each and writes the profile to the
// file it is given, for `go tool pprof` to read. The names it spins in are plain, outside any
// namespace, so that the reader's output can be searched for them.
//
//   qb_prof_check OUT.pb.gz

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "prof/cpu.h"
#include "prof/profile.h"

extern "C++" __attribute__((noinline)) uint64_t qbProfCheckSpin(int64_t cpu_ms, clockid_t clock);
extern "C++" __attribute__((noinline)) uint64_t qbProfCheckCaller(int64_t cpu_ms, clockid_t clock);

uint64_t qbProfCheckSpin(int64_t cpu_ms, clockid_t clock) {
  timespec start{};
  clock_gettime(clock, &start);
  volatile uint64_t x = 1;
  for (;;) {
    for (int i = 0; i < 10000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    timespec now{};
    clock_gettime(clock, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= cpu_ms) {
      return x;
    }
  }
}

// One frame more between the spin and the thread's start, which a walk must climb through too.
uint64_t qbProfCheckCaller(int64_t cpu_ms, clockid_t clock) {
  const uint64_t x = qbProfCheckSpin(cpu_ms, clock);
  asm volatile("" ::: "memory");  // not a tail call, so this frame stays on the stack
  return x;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qb_prof_check OUT.pb.gz\n");
    return 2;
  }
  if (qb::Status started = qb::prof::StartCPUProfile(); !started) {
    std::fprintf(stderr, "qb_prof_check: %s\n", started.error().message().c_str());
    return 1;
  }
  constexpr int64_t kCpuMs = 1000;
  uint64_t other = 0;
  std::thread spinner([&] { other = qbProfCheckCaller(kCpuMs, CLOCK_THREAD_CPUTIME_ID); });
  const uint64_t mine = qbProfCheckCaller(kCpuMs, CLOCK_THREAD_CPUTIME_ID);
  spinner.join();
  const qb::prof::ProfileBuilder profile = qb::prof::StopCPUProfile();
  std::string out;
  if (qb::Status written = profile.WriteGzip(&out); !written) {
    std::fprintf(stderr, "qb_prof_check: %s\n", written.error().message().c_str());
    return 1;
  }
  std::ofstream(argv[1], std::ios::binary) << out;
  std::printf("processor profile: %zu samples in %zu bytes (spun to %llx)\n", profile.SampleCount(),
              out.size(), static_cast<unsigned long long>(mine ^ other));
  return profile.SampleCount() > 0 ? 0 : 1;
}
