#include "core/runtime/resident.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qb::core::runtime {
namespace {

// A page of constants in the executable's read-only data, which a test below gives a private
// copy of its own (as a debugger's breakpoint does to a page of code).
alignas(4096) const char kConstantPage[4096] = "as built";

// Resident kB of the mappings of this test binary whose permissions are perms.
size_t ResidentKbOfExecutable(const std::string& perms) {
  std::ifstream smaps("/proc/self/smaps");
  char exe[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string self = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  std::string line;
  bool ours = false;
  size_t kb = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z') {
      if (ours && line.rfind("Rss:", 0) == 0) {
        kb += std::stoul(line.substr(4));
      }
      continue;
    }
    std::istringstream fields(line);
    std::string range, p, offset, dev, inode, path;
    fields >> range >> p >> offset >> dev >> inode >> path;
    ours = p == perms && path == self;
  }
  return kb;
}

// Fills a buffer on this frame, releases from a deeper one, and checks the buffer: what the
// stack holds above the point of the call must survive.
[[gnu::noinline]] bool StackAboveTheCallSurvives(Released* out) {
  volatile char live[3 * 4096];
  for (size_t i = 0; i < sizeof live; ++i) {
    live[i] = static_cast<char>(i * 31 + 7);
  }
  *out = ReleaseIdleMemory();
  for (size_t i = 0; i < sizeof live; ++i) {
    if (live[i] != static_cast<char>(i * 31 + 7)) {
      return false;
    }
  }
  return true;
}

TEST(ResidentTest, GivesBackCodeAndStackAndKeepsWhatIsInUse) {
  const size_t code_before = ResidentKbOfExecutable("r-xp");
  Released released;
  ASSERT_TRUE(StackAboveTheCallSurvives(&released));
  const size_t code_after = ResidentKbOfExecutable("r-xp");
  EXPECT_GT(released.code_bytes, 0u);
  EXPECT_GT(released.stack_bytes, 0u);
  // Only the code run since the release (reading smaps, the test's own lines) came back.
  EXPECT_LT(code_after, code_before);
  // And the code still runs: a second release from here works as the first did.
  EXPECT_GT(ReleaseIdleMemory().code_bytes, 0u);
}

TEST(ResidentTest, LeavesAPageWithAPrivateCopyAsWritten) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(kConstantPage);
  void* at = reinterpret_cast<void*>(page);
  ASSERT_EQ(::mprotect(at, 4096, PROT_READ | PROT_WRITE), 0);
  std::memcpy(reinterpret_cast<char*>(page), "patched", 8);
  ASSERT_EQ(::mprotect(at, 4096, PROT_READ), 0);

  (void)ReleaseIdleMemory();
  // Unmapping this page would silently bring back the file's bytes.
  const volatile char* read = kConstantPage;
  std::string now;
  for (size_t i = 0; read[i] != '\0' && i < 16; ++i) {
    now += read[i];
  }
  EXPECT_EQ(now, "patched");
}

}  // namespace
}  // namespace qb::core::runtime
