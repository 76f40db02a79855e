// The profiler's pieces: the option and its errors, the duration grammar, the profile writer
// (decoded back), the stack tables' caps, and each profile type read by `go tool pprof`.

#include "prof/prof.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "core/runtime/hooks.h"
#include "core/runtime/loop.h"
#include "core/runtime/mutex.h"
#include "core/runtime/timer.h"
#include "prof/cpu.h"
#include "prof/duration.h"
#include "prof/heap.h"
#include "prof/profile.h"
#include "prof/profiles.h"
#include "prof/stack_table.h"
#include "prof/symbols.h"
#include "profile_decode.h"
#include "support/child_process.h"
#include "support/pprof.h"
#include "support/wait.h"

// Functions the profiles must name; outside any namespace and never inlined, so their names are
// plain in pprof's output.
extern "C++" __attribute__((noinline)) uint64_t qbProfBusyLoop(std::chrono::milliseconds cpu);
extern "C++" __attribute__((noinline)) void qbProfAllocSite(std::vector<char*>* keep, int n,
                                                            size_t size);
extern "C++" __attribute__((noinline)) void qbProfStartsThread();
extern "C++" __attribute__((noinline)) void qbProfCryptoSite(int rounds, size_t size);

uint64_t qbProfBusyLoop(std::chrono::milliseconds cpu) {
  timespec start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  volatile uint64_t x = 1;
  for (;;) {
    for (int i = 0; i < 100000; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    const int64_t used_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (used_ms >= cpu.count()) {
      return x;
    }
  }
}

void qbProfAllocSite(std::vector<char*>* keep, int n, size_t size) {
  for (int i = 0; i < n; ++i) {
    keep->push_back(new char[size]);
  }
}

void qbProfStartsThread() {
  qb::core::runtime::NoteThreadCreate();
  // Not a tail call, which an optimised build would make a jump that leaves this frame off the
  // stack it records.
  asm volatile("" ::: "memory");
}

// OpenSSL's allocations are sampled in every build, the sanitizers' included. The blocks are held
// in an array on the stack, so that nothing else is allocated under this function's name.
void qbProfCryptoSite(int rounds, size_t size) {
  void* blocks[64];
  for (int r = 0; r < rounds; ++r) {
    for (void*& b : blocks) {
      b = OPENSSL_malloc(size);
    }
    for (void* b : blocks) {
      OPENSSL_free(b);
    }
  }
}

namespace qb::prof {
namespace {

using core::runtime::BlockOn;
using qb::testing::Pprof;
using qb::testing::ProcessResult;
using qb::testing::TempDir;
using std::chrono::nanoseconds;

TEST(ParseDurationTest, ReadsTheGrammarAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string error;  // empty when it parses
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+0", 0, ""},
      {"30s", 30'000'000'000, ""},
      {"1m", 60'000'000'000, ""},
      {"1h2m3.5s", 3'723'500'000'000, ""},
      {"1.5ms", 1'500'000, ""},
      {"-1.5h", -5'400'000'000'000, ""},
      {"+2us", 2'000, ""},
      {"3µs", 3'000, ""},
      {"7ns", 7, ""},
      {".5s", 500'000'000, ""},
      {"1.s", 1'000'000'000, ""},
      {"1.0000000009s", 1'000'000'000, ""},
      {"2562047h47m16.854775807s", INT64_MAX, ""},
      {"-2562047h47m16.854775808s", INT64_MIN, ""},
      {"", 0, R"(duration "" has no number)"},
      {"-", 0, R"(duration "-" has no number)"},
      {"30", 0, R"(duration "30" has no unit after 30 (use ns, us, µs, ms, s, m or h))"},
      {"30x", 0, R"(duration "30x" has the unknown unit "x" (use ns, us, µs, ms, s, m or h))"},
      {"1d", 0, R"(duration "1d" has the unknown unit "d" (use ns, us, µs, ms, s, m or h))"},
      {"s", 0, R"(duration "s" has no number where one is expected)"},
      {"1s.", 0, R"(duration "1s." has no number where one is expected)"},
      {"1s 2s", 0, R"(duration "1s 2s" has the unknown unit "s " (use ns, us, µs, ms, s, m or h))"},
      {"2562047h47m16.854775808s", 0, R"(duration "2562047h47m16.854775808s" is out of range)"},
      {"99999999999999999999ns", 0, R"(duration "99999999999999999999ns" is out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<nanoseconds> d = ParseDuration(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->count(), c.ns);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

TEST(ProfileTest, RefusesABadOptionBeforeChangingAnySetting) {
  struct Case {
    std::string option;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"/", "prof: bad duration in option '/': duration \"\" has no number"},
      {"cpu/30x",
       "prof: bad duration in option 'cpu/30x': duration \"30x\" has the unknown unit \"x\" (use "
       "ns, us, µs, ms, s, m or h)"},
      // The duration is looked at before the type.
      {"disk/30x",
       "prof: bad duration in option 'disk/30x': duration \"30x\" has the unknown unit \"x\" (use "
       "ns, us, µs, ms, s, m or h)"},
      {"heap/30x",
       "prof: bad duration in option 'heap/30x': duration \"30x\" has the unknown unit \"x\" (use "
       "ns, us, µs, ms, s, m or h)"},
      // A pause of nothing would send profiles back to back.
      {"cpu/0",
       "prof: bad duration in option 'cpu/0': duration \"0\" is not positive: profiles would be "
       "sent back to back"},
      {"heap/-1s",
       "prof: bad duration in option 'heap/-1s': duration \"-1s\" is not positive: profiles would "
       "be sent back to back"},
      // So would a pause of microseconds.
      {"threadcreate/2µs",
       "prof: bad duration in option 'threadcreate/2µs': duration \"2µs\" is shorter than 1s: "
       "profiles would be sent back to back"},
      {"cpu/999ms",
       "prof: bad duration in option 'cpu/999ms': duration \"999ms\" is shorter than 1s: "
       "profiles would be sent back to back"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"CPU/30s", "prof: bad profile type in option 'CPU/30s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Status ended = BlockOn(Profile(nullptr, 42, "qb-docdb-query", c.option));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), c.error);
    // Heap sampling is still off: the option failed before any set-up.
    EXPECT_EQ(SetHeapSampleRate(0), 0);
  }
}

TEST(ProfileTest, EndsWhenProcessorProfilingAlreadyRuns) {
  ASSERT_TRUE(StartCPUProfile());
  Status second = StartCPUProfile();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "processor profiling is already running in this process");

  Status ended = BlockOn(Profile(nullptr, 42, "qb-docdb-query", "cpu/30s"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "prof: error starting CPU profile: processor profiling is already running in this "
            "process");
  // Its undoing stopped processor profiling, so it can start again; a signal arriving after the
  // stop finds the handler still there and does nothing.
  ASSERT_TRUE(StartCPUProfile());
  (void)StopCPUProfile();
  ASSERT_EQ(raise(SIGPROF), 0);
  ASSERT_EQ(raise(SIGPROF), 0);
}

TEST(CpuProfileTest, SignalsDuringSetUpAndTearDownAreHarmless) {
  // Another thread keeps sending SIGPROF while profiling starts and stops again and again: a
  // handler must never write into a table being freed, nor fall back to the default action.
  ASSERT_TRUE(StartCPUProfile());
  (void)StopCPUProfile();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      kill(getpid(), SIGPROF);
    }
  });
  // Some windows last a little while, so that signals also land while a table is in use.
  int64_t samples = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 200 || (samples == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    ASSERT_TRUE(StartCPUProfile());
    if (i % 10 == 0) {
      qbProfBusyLoop(std::chrono::milliseconds(2));
    }
    samples += static_cast<int64_t>(StopCPUProfile().SampleCount());
  }
  stop = true;
  sender.join();
  EXPECT_GT(samples, 0);
}

// Viewers take a mapping that claims functions to have its names in the profile; the kernel's
// vDSO has no file the names could come from, so only the files the loader names by path claim
// them, this program first.
TEST(SymbolizerTest, OnlyFilesClaimFunctions) {
  const Symbolizer symbolizer;
  const std::vector<Symbolizer::Module>& modules = symbolizer.Modules();
  ASSERT_FALSE(modules.empty());
  EXPECT_TRUE(modules[0].has_functions) << modules[0].path;
  for (const Symbolizer::Module& m : modules) {
    EXPECT_EQ(m.has_functions, m.path.starts_with('/')) << m.path;
  }
  const bool has_vdso = std::any_of(modules.begin(), modules.end(), [](const auto& m) {
    return m.path.find("vdso") != std::string::npos;
  });
  EXPECT_TRUE(has_vdso) << "this dynamically linked test program maps the vDSO";
}

TEST(ProfileWriterTest, WritesWhatAReaderDecodesBack) {
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   10'000'000);
  b.SetTime(1'700'000'000'000'000'000, 2'000'000'000);
  const uint64_t busy = reinterpret_cast<uintptr_t>(&qbProfBusyLoop) + 1;
  const uint64_t frames_a[] = {busy, kTruncatedFrame};
  const int64_t values_a[] = {3, 30'000'000};
  b.AddSample(frames_a, values_a, {Label{"task", "SendLoop", 0, ""}});
  const uint64_t frames_b[] = {busy};
  const int64_t values_b[] = {-1, 7};
  b.AddSample(frames_b, values_b, {Label{"bytes", "", 512, "bytes"}});

  using testing::Decode;
  using testing::Packed;
  const testing::Fields p = Decode(b.Encode());
  ASSERT_TRUE(p.ok);
  const std::vector<std::string>& strings = p.bytes.at(6);
  ASSERT_FALSE(strings.empty());
  EXPECT_EQ(strings[0], "");
  auto str = [&](uint64_t i) { return i < strings.size() ? strings[i] : "<bad index>"; };

  ASSERT_EQ(p.bytes.at(1).size(), 2u);
  const testing::Fields st1 = Decode(p.bytes.at(1)[1]);
  EXPECT_EQ(str(st1.varints.at(1)[0]), "cpu");
  EXPECT_EQ(str(st1.varints.at(2)[0]), "nanoseconds");
  const testing::Fields period_type = Decode(p.bytes.at(11)[0]);
  EXPECT_EQ(str(period_type.varints.at(1)[0]), "cpu");
  EXPECT_EQ(p.varints.at(12)[0], 10'000'000u);
  EXPECT_EQ(p.varints.at(9)[0], 1'700'000'000'000'000'000u);
  EXPECT_EQ(p.varints.at(10)[0], 2'000'000'000u);

  // Two samples; the shared address is one location, whose function is named.
  ASSERT_EQ(p.bytes.at(2).size(), 2u);
  const testing::Fields s1 = Decode(p.bytes.at(2)[0]);
  const testing::Fields s2 = Decode(p.bytes.at(2)[1]);
  const std::vector<uint64_t> loc1 = Packed(s1.bytes.at(1)[0]);
  const std::vector<uint64_t> loc2 = Packed(s2.bytes.at(1)[0]);
  ASSERT_EQ(loc1.size(), 2u);
  ASSERT_EQ(loc2.size(), 1u);
  EXPECT_EQ(loc1[0], loc2[0]);
  EXPECT_NE(loc1[0], loc1[1]);
  EXPECT_EQ(Packed(s1.bytes.at(2)[0]), (std::vector<uint64_t>{3, 30'000'000}));
  EXPECT_EQ(Packed(s2.bytes.at(2)[0]), (std::vector<uint64_t>{static_cast<uint64_t>(-1), 7}));
  const testing::Fields label1 = Decode(s1.bytes.at(3)[0]);
  EXPECT_EQ(str(label1.varints.at(1)[0]), "task");
  EXPECT_EQ(str(label1.varints.at(2)[0]), "SendLoop");
  const testing::Fields label2 = Decode(s2.bytes.at(3)[0]);
  EXPECT_EQ(str(label2.varints.at(1)[0]), "bytes");
  EXPECT_EQ(label2.varints.at(3)[0], 512u);
  EXPECT_EQ(str(label2.varints.at(4)[0]), "bytes");

  std::map<uint64_t, std::string> function_names;
  for (const std::string& f : p.bytes.at(5)) {
    const testing::Fields fn = Decode(f);
    function_names[fn.varints.at(1)[0]] = str(fn.varints.at(2)[0]);
  }
  std::map<uint64_t, std::string> location_names;
  for (const std::string& l : p.bytes.at(4)) {
    const testing::Fields loc = Decode(l);
    const testing::Fields line = Decode(loc.bytes.at(4)[0]);
    location_names[loc.varints.at(1)[0]] = function_names[line.varints.at(1)[0]];
    if (loc.varints.at(1)[0] == loc1[0]) {
      EXPECT_EQ(loc.varints.at(3)[0], busy);
      // The program's mapping, which says its names are already there.
      const uint64_t mapping_id = loc.varints.at(2)[0];
      const testing::Fields m = Decode(p.bytes.at(3).at(mapping_id - 1));
      EXPECT_EQ(m.varints.at(1)[0], mapping_id);
      EXPECT_LE(m.varints.at(2)[0], busy);
      EXPECT_GT(m.varints.at(3)[0], busy);
      EXPECT_EQ(m.varints.at(7)[0], 1u);
      // Neither file names nor line numbers are read, so none is claimed.
      EXPECT_EQ(m.varints.count(8), 0u);
      EXPECT_EQ(m.varints.count(9), 0u);
    }
  }
  EXPECT_EQ(location_names[loc1[0]],
            "qbProfBusyLoop(std::chrono::duration<long, std::ratio<1l, 1000l> >)");
  EXPECT_EQ(location_names[loc1[1]], "truncated");

  // The gzip form is the same message.
  std::string gz;
  ASSERT_TRUE(b.WriteGzip(&gz));
  ASSERT_GT(gz.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8b);
}

TEST(StackTableTest, CutsDeepStacksAndCountsNewStacksBeyondItsCapAsTruncated) {
  StackTable table(2, 3, 1);
  const uint64_t deep[] = {10, 11, 12, 13, 14};
  const uint64_t a[] = {20};
  const uint64_t b[] = {30};
  const int64_t one = 1;
  table.Add(deep, std::span<const int64_t>(&one, 1));
  table.Add(a, std::span<const int64_t>(&one, 1));
  table.Add(b, std::span<const int64_t>(&one, 1));  // no room: truncated
  table.Add(b, std::span<const int64_t>(&one, 1));
  table.Add(a, std::span<const int64_t>(&one, 1));  // still finds its own entry
  std::map<std::vector<uint64_t>, int64_t> seen;
  table.ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> values) {
    seen[std::vector<uint64_t>(frames.begin(), frames.end())] += values[0];
  });
  const std::map<std::vector<uint64_t>, int64_t> want = {
      {{10, 11, 12}, 1}, {{20}, 2}, {{kTruncatedFrame}, 2}};
  EXPECT_EQ(seen, want);
}

// Frames that fit in 32 bits are kept packed; a stack with one wider frame is kept whole. Neither
// may read as the other, and an odd count of packed frames must not bleed into the next entry.
TEST(StackTableTest, PackedAndWideStacksReadBackAsAdded) {
  StackTable table(8, 8, 2);
  const std::vector<std::vector<uint64_t>> stacks = {
      {0x401000, 0x402000, 0x403000},                        // packed, odd count
      {0x401000, 0x7f0000401000, 0x403000},                  // one wide frame
      {0xffffffff},                                          // the largest packed frame
      {0x100000000},                                         // the smallest wide one
      {0x401000, 0x402000, 0x403000, 0x404000},              // packed, even, shares a prefix
      {0x401000 + (uint64_t{1} << 32), 0x402000, 0x403000},  // differs from the first above 32 bits
  };
  const int64_t values[] = {1, 100};
  for (const auto& s : stacks) {
    table.Add(s, values);
  }
  table.Add(stacks[0], values);
  std::map<std::vector<uint64_t>, std::vector<int64_t>> seen;
  table.ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> v) {
    seen[std::vector<uint64_t>(frames.begin(), frames.end())] = {v.begin(), v.end()};
  });
  ASSERT_EQ(seen.size(), stacks.size());
  for (size_t i = 0; i < stacks.size(); ++i) {
    const std::vector<int64_t> want =
        i == 0 ? std::vector<int64_t>{2, 200} : std::vector<int64_t>{1, 100};
    EXPECT_EQ(seen[stacks[i]], want) << "stack " << i;
  }
}

// Each profile type, written and handed to the reader.
class PprofTest : public ::testing::Test {
 protected:
  std::string write(const ProfileBuilder& b, const std::string& name) {
    std::string gz;
    EXPECT_TRUE(b.WriteGzip(&gz));
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << gz;
    return path;
  }
  ProcessResult pprof(std::vector<std::string> args) { return pprof_.Run(args); }

  TempDir dir_;
  Pprof pprof_;
};

TEST_F(PprofTest, CpuProfileNamesTheBusyFunction) {
  ASSERT_TRUE(StartCPUProfile());
  const uint64_t x = qbProfBusyLoop(std::chrono::milliseconds(600));
  ProfileBuilder b = StopCPUProfile();
  EXPECT_NE(x, 0u);
  EXPECT_GT(b.SampleCount(), 0u);
  const std::string path = write(b, "cpu.pb.gz");
  ProcessResult raw = pprof({"-raw", path});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  ProcessResult top = pprof({"-top", path});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  EXPECT_NE(top.out.find("qbProfBusyLoop"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("Type: cpu"), std::string::npos) << top.out;
}

// Megabytes as pprof writes them in -top ("1.91MB", "976.56kB", "512B").
double pprofBytes(const std::string& figure) {
  static const std::regex form(R"(([0-9.]+)(B|kB|MB|GB))");
  std::smatch m;
  if (!std::regex_match(figure, m, form)) {
    return -1;
  }
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  return unit == "B"    ? v
         : unit == "kB" ? v * 1024
         : unit == "MB" ? v * 1024 * 1024
                        : v * 1073741824.0;
}

TEST_F(PprofTest, HeapProfileNamesTheAllocationSiteWithItsInUseBytes) {
  if (!SamplesOperatorNew()) {
    GTEST_SKIP() << "the sanitizer brings its own operator new; the sampler steps aside";
  }
  std::vector<char*> keep;
  keep.reserve(4000);
  std::vector<char*> freed;
  freed.reserve(4000);
  const int64_t previous = SetHeapSampleRate(4096);
  qbProfAllocSite(&keep, 2000, 1000);   // 2 000 000 bytes kept
  qbProfAllocSite(&freed, 2000, 1000);  // and as many freed again
  for (char* p : freed) {
    delete[] p;
  }
  SetHeapSampleRate(previous);
  const std::string path = write(WriteHeapProfile(), "heap.pb.gz");
  for (char* p : keep) {
    delete[] p;
  }

  ProcessResult raw = pprof({"-raw", path});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  ProcessResult top = pprof({"-top", "-sample_index=inuse_space", path});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  // "  1.91MB 95.1% 95.1%   1.91MB 95.1%  qbProfAllocSite(...)"
  std::smatch m;
  const std::regex line(R"(\s*(\S+)\s+\S+%\s+\S+%\s+\S+\s+\S+%\s+qbProfAllocSite)");
  ASSERT_TRUE(std::regex_search(top.out, m, line)) << top.out;
  const double inuse = pprofBytes(m[1]);
  EXPECT_GT(inuse, 1'000'000) << top.out;
  EXPECT_LT(inuse, 4'000'000) << top.out;

  ProcessResult alloc = pprof({"-top", "-sample_index=alloc_space", path});
  ASSERT_EQ(alloc.exit_code, 0) << alloc.err;
  ASSERT_TRUE(std::regex_search(alloc.out, m, line)) << alloc.out;
  const double allocated = pprofBytes(m[1]);
  EXPECT_GT(allocated, 2'000'000) << alloc.out;
  EXPECT_LT(allocated, 8'000'000) << alloc.out;
}

// Every profile tells when it was taken, as viewers print it; the thread-creation profile counts
// the process's first thread too, as one sample with no stack.
TEST(ProfileWriterTest, EveryTypeCarriesItsTimeAndThreadsCountTheFirstOne) {
  using testing::Decode;
  using testing::Packed;
  const auto now_ns = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t before = now_ns();
  const std::vector<std::pair<std::string, ProfileBuilder>> profiles = {
      {"heap", WriteHeapProfile()},
      {"block", WriteBlockProfile()},
      {"mutex", WriteMutexProfile()},
      {"goroutine", WriteGoroutineProfile(nullptr)},
      {"threadcreate", WriteThreadCreateProfile()}};
  const uint64_t after = now_ns();
  for (const auto& [type, builder] : profiles) {
    const testing::Fields p = Decode(builder.Encode());
    ASSERT_TRUE(p.ok) << type;
    ASSERT_EQ(p.varints.count(9), 1u) << type << ": no time_nanos";
    EXPECT_GE(p.varints.at(9)[0], before) << type;
    EXPECT_LE(p.varints.at(9)[0], after) << type;
  }

  const testing::Fields threads = Decode(profiles.back().second.Encode());
  uint64_t total = 0;
  bool empty_stack = false;
  for (const std::string& sample : threads.bytes.at(2)) {
    const testing::Fields s = Decode(sample);
    total += Packed(s.bytes.at(2)[0]).at(0);
    empty_stack = empty_stack || s.bytes.count(1) == 0 || Packed(s.bytes.at(1)[0]).empty();
  }
  EXPECT_GE(total, 1u);
  EXPECT_TRUE(empty_stack) << "no sample stands for the first thread";
}

// The raw sums of the samples whose stack passes through a function whose name holds site.
std::vector<int64_t> sumsThrough(const ProfileBuilder& b, std::string_view site) {
  using testing::Decode;
  using testing::Packed;
  testing::Fields p = Decode(b.Encode());
  const std::vector<std::string>& strings = p.bytes[6];
  std::map<uint64_t, bool> site_functions;
  for (const std::string& f : p.bytes[5]) {
    const testing::Fields fn = Decode(f);
    const uint64_t name = fn.varints.at(2)[0];
    site_functions[fn.varints.at(1)[0]] =
        name < strings.size() && strings[name].find(site) != std::string::npos;
  }
  std::map<uint64_t, bool> site_locations;
  for (const std::string& l : p.bytes[4]) {
    testing::Fields loc = Decode(l);
    bool at_site = false;
    for (const std::string& line : loc.bytes[4]) {
      at_site = at_site || site_functions[Decode(line).varints.at(1)[0]];
    }
    site_locations[loc.varints.at(1)[0]] = at_site;
  }
  std::vector<int64_t> sums;
  for (const std::string& sample : p.bytes[2]) {
    const testing::Fields s = Decode(sample);
    const std::vector<uint64_t> locations = Packed(s.bytes.at(1)[0]);
    if (std::none_of(locations.begin(), locations.end(),
                     [&](uint64_t id) { return site_locations[id]; })) {
      continue;
    }
    const std::vector<uint64_t> values = Packed(s.bytes.at(2)[0]);
    sums.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      sums[i] += static_cast<int64_t>(values[i]);
    }
  }
  return sums;
}

// The sampler's hooks run on two allocating threads at once while the test thread writes
// profiles from the same tables. Every block is freed again, so the site ends with allocations
// and nothing in use: a free matched to the wrong slot, or lost, would show as bytes in use.
TEST(HeapProfileTest, ThreadsSampleAndFreeWhileTheProfileIsWritten) {
  const int64_t previous = SetHeapSampleRate(512);
  std::atomic<int> running{2};
  auto allocate = [&running] {
    qbProfCryptoSite(300, 256);
    running.fetch_sub(1);
  };
  std::thread a(allocate);
  std::thread b(allocate);
  int written = 0;
  do {
    (void)WriteHeapProfile().Encode();
    ++written;
  } while (running.load() != 0);
  a.join();
  b.join();
  SetHeapSampleRate(previous);
  EXPECT_GT(written, 0);
  const std::vector<int64_t> sums = sumsThrough(WriteHeapProfile(), "qbProfCryptoSite");
  ASSERT_EQ(sums.size(), 4u) << "no sample passes through the allocating function";
  EXPECT_GT(sums[0], 0) << "alloc_objects";
  EXPECT_GT(sums[1], 0) << "alloc_space";
  EXPECT_EQ(sums[2], 0) << "inuse_objects";
  EXPECT_EQ(sums[3], 0) << "inuse_space";
}

core::runtime::Task<void> qbProfWaitsForEvent(core::runtime::Event* ev) { co_await ev->Wait(); }
core::runtime::Task<void> qbProfWaitsTwice(core::runtime::Event* ev,
                                           core::runtime::Event* started) {
  started->Set();
  co_await qbProfWaitsForEvent(ev);
}

TEST_F(PprofTest, GoroutineAndBlockProfilesShowTasksByNameAndAwaitChain) {
  SetBlockProfileRate(10);
  core::runtime::Event ev;
  core::runtime::Event started;
  core::runtime::Spawn("prof-test-waiter", qbProfWaitsTwice(&ev, &started));
  core::runtime::Loop::Default().RunUntil([&] { return started.IsSet(); });
  const std::string goroutines = write(WriteGoroutineProfile(nullptr), "goroutine.pb.gz");
  ev.Set();
  bool done = false;
  core::runtime::Spawn("prof-test-end", [](bool* d) -> core::runtime::Task<void> {
    co_await core::runtime::SleepFor(std::chrono::milliseconds(20));
    *d = true;
  }(&done));
  core::runtime::Loop::Default().RunUntil([&] { return done; });
  SetBlockProfileRate(0);
  const std::string blocks = write(WriteBlockProfile(), "block.pb.gz");

  ProcessResult traces = pprof({"-traces", goroutines});
  ASSERT_EQ(traces.exit_code, 0) << traces.err;
  EXPECT_NE(traces.out.find("prof-test-waiter"), std::string::npos) << traces.out;
  EXPECT_NE(traces.out.find("qbProfWaitsForEvent"), std::string::npos) << traces.out;
  EXPECT_NE(traces.out.find("qbProfWaitsTwice"), std::string::npos) << traces.out;

  ProcessResult top = pprof({"-top", "-sample_index=delay", blocks});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  EXPECT_NE(top.out.find("qbProfWaitsForEvent"), std::string::npos) << top.out;
}

TEST_F(PprofTest, MutexAndThreadCreateProfilesNameTheirSites) {
  SetMutexProfileFraction(1);
  core::runtime::Mutex mu;
  std::atomic<bool> stop{false};
  auto hammer = [&] {
    while (!stop.load()) {
      std::lock_guard lock(mu);
      volatile int spin = 0;
      for (int i = 0; i < 1000; ++i) {
        spin = spin + 1;
      }
    }
  };
  std::thread a(hammer);
  std::thread b(hammer);
  const bool contended = qb::testing::WaitFor([&] { return WriteMutexProfile().SampleCount() > 0; },
                                              std::chrono::seconds(10));
  stop = true;
  a.join();
  b.join();
  SetMutexProfileFraction(0);
  ASSERT_TRUE(contended);
  ProcessResult mutex = pprof({"-raw", write(WriteMutexProfile(), "mutex.pb.gz")});
  ASSERT_EQ(mutex.exit_code, 0) << mutex.err;
  EXPECT_NE(mutex.out.find("contentions/count"), std::string::npos) << mutex.out;

  qbProfStartsThread();
  ProcessResult threads = pprof({"-top", write(WriteThreadCreateProfile(), "threads.pb.gz")});
  ASSERT_EQ(threads.exit_code, 0) << threads.err;
  EXPECT_NE(threads.out.find("qbProfStartsThread"), std::string::npos) << threads.out;
}

}  // namespace
}  // namespace qb::prof
