#include "core/gzip/gzip.h"

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizer.h"

namespace qb::core::gzip {
namespace {

std::string Zipped(std::string_view plain, Options options = {}) {
  std::string out;
  Status done = Gzip(plain, &out, options);
  EXPECT_TRUE(done) << done.error().message();
  return out;
}

// Text that compresses, with enough variety to need more than one deflate block.
std::string SampleText() {
  std::string s;
  for (int i = 0; i < 5000; ++i) {
    s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
  }
  return s;
}

TEST(GzipTest, RoundTripsThroughTheGzipWrapper) {
  for (const std::string& plain : {std::string(), std::string("a"), SampleText()}) {
    std::string zipped = Zipped(plain);
    // The gzip magic and deflate method, a zero time stamp, so equal input gives equal bytes.
    ASSERT_GE(zipped.size(), 18u);
    EXPECT_EQ(zipped.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    Result<std::string> back = Gunzip(zipped, plain.size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(GzipTest, AppendsToWhatIsAlreadyThere) {
  std::string out = "head";
  ASSERT_TRUE(Gzip("body", &out));
  EXPECT_EQ(out.substr(0, 4), "head");
  EXPECT_EQ(out.substr(4), Zipped("body"));
}

size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t n = 0;
  while (std::getline(maps, line)) {
    ++n;
  }
  return n;
}

TEST(GzipTest, KeepsNoMemoryBetweenBodies) {
  // The API client compresses a body a minute: zlib's quarter of a megabyte must not stay mapped,
  // nor be left in the heap, between bodies. Counted around the call alone, so that what the
  // test itself allocates (and a sanitizer's allocator maps for it) stays out of the figures.
  const std::string plain = SampleText();
  std::string out;
  out.reserve(2 * plain.size());  // room for deflateBound, which is above the input
  for (Options options : {Options{}, Options{.level = 9}, SmallBodies()}) {
    out.clear();
    const size_t mappings = MappingCount();
    const size_t heap_in_use = mallinfo2().uordblks;
    const Status done = Gzip(plain, &out, options);
    const size_t heap_after = mallinfo2().uordblks;
    const size_t mappings_after = MappingCount();
    ASSERT_TRUE(done) << done.error().message();
    if (!testing::kSanitizerBuild) {
      EXPECT_EQ(mappings_after, mappings) << options.level << " " << options.window_bits;
      EXPECT_EQ(heap_after, heap_in_use) << options.level << " " << options.window_bits;
    }
    Result<std::string> back = Gunzip(out, plain.size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(GzipTest, EveryWindowAndMemoryLevelRoundTripsAndKeepsNothing) {
  // zlib's blocks come out of one mapping sized from these two settings: each pair must fit its
  // state and give all of it back.
  const std::string plain = SampleText();
  std::string out;
  out.reserve(2 * plain.size());
  for (int window_bits = 9; window_bits <= 15; ++window_bits) {
    for (int mem_level = 1; mem_level <= 9; ++mem_level) {
      SCOPED_TRACE(std::to_string(window_bits) + " " + std::to_string(mem_level));
      out.clear();
      const size_t mappings = MappingCount();
      const Status done = Gzip(plain, &out, {.window_bits = window_bits, .mem_level = mem_level});
      const size_t mappings_after = MappingCount();
      ASSERT_TRUE(done) << done.error().message();
      if (!testing::kSanitizerBuild) {
        EXPECT_EQ(mappings_after, mappings);
      }
      Result<std::string> back = Gunzip(out, plain.size());
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(GzipTest, TheOptionsReachZlib) {
  // The header's extra-flags byte names the level zlib used: 2 for the best, 4 for the fastest.
  EXPECT_EQ(Zipped("x", {.level = 9})[8], '\x02');
  EXPECT_EQ(Zipped("x", {.level = 1})[8], '\x04');
  EXPECT_EQ(Zipped("x")[8], '\x00');
  // A smaller window finds fewer repeats in input whose repeats lie far apart.
  std::string block;
  for (int i = 0; i < 6000; ++i) {
    block += static_cast<char>('a' + (i * 7919 + i / 13) % 26);
  }
  const std::string far_repeats = block + block + block;
  EXPECT_LT(Zipped(far_repeats).size(), Zipped(far_repeats, {.window_bits = 9}).size());
}

TEST(GzipTest, ConcatenatedMembersInflateAsOneStream) {
  std::string both = Zipped("first ") + Zipped("second");
  Result<std::string> back = Gunzip(both, 100);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "first second");
}

TEST(GzipTest, GunzipRefusesBadInput) {
  const std::string plain = SampleText();
  const std::string zipped = Zipped(plain);
  std::string damaged = zipped;
  damaged[zipped.size() / 2] = static_cast<char>(damaged[zipped.size() / 2] ^ 0x55);
  std::string bad_crc = zipped;
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::string error;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"cut short", zipped.substr(0, zipped.size() - 10), plain.size(), "gzip: unexpected EOF"},
      {"empty", "", 10, "gzip: unexpected EOF"},
      {"not gzip", "plain text, not compressed", 100, "gzip: incorrect header check"},
      {"damaged", damaged, plain.size(), "gzip: "},
      {"wrong check sum", bad_crc, plain.size(), "gzip: incorrect data check"},
      {"over the limit", zipped, plain.size() - 1,
       "gzip: inflated body larger than " + std::to_string(plain.size() - 1) + " bytes"},
      {"a zero limit", Zipped("a"), 0, "gzip: inflated body larger than 0 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> back = Gunzip(c.in, c.limit);
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(back.error().message().substr(0, c.error.size()), c.error)
        << c.name << ": " << back.error().message();
  }
}

TEST(GzipTest, AHugeExpansionStopsAtTheLimit) {
  // 16 MiB of zeros is 16 KiB of gzip: Gunzip must give up near the limit, not inflate it all.
  std::string zeros(16 << 20, '\0');
  std::string zipped = Zipped(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(zipped.size(), 64u << 10);
  Result<std::string> back = Gunzip(zipped, 1 << 20);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "gzip: inflated body larger than 1048576 bytes");
}

}  // namespace
}  // namespace qb::core::gzip
