/*
 * Pins the exact text made by FormatDuration, Sprintf, Sprint and Sprintln, whose notation is
 * close to that of Go's fmt package. The mismatch markers are shorter than Go's, as they leave out
 * the operand's type.
 */
#include "core/format/format.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::format {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, ShortNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // From a minute up the smaller units are written even when zero, as in 2m0s. 3723500ms is 3600 s
  // + 120 s + 3.5 s, hence 1h2m3.5s. INT64_MIN has no positive counterpart in 64 bits, so simply
  // negating it would overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {350ms, "350ms"},
      {1ms + 500us, "1.5ms"},
      {22500ms, "22.5s"},
      {30s, "30s"},
      {2min, "2m0s"},
      {5500ms, "5.5s"},
      {1h, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-350ms, "-350ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(SprintfTest, VerbsOfTheSystemMessages) {
  std::vector<std::string> uris = {"/var/run/quorbit/qb-aggregator/ipc.gob", "127.0.0.1:8034"};
  EXPECT_EQ(Sprintf("%s version %s starting, sending to %v", "qb-docdb-query", "1.8.283", uris),
            "qb-docdb-query version 1.8.283 starting, sending to "
            "[/var/run/quorbit/qb-aggregator/ipc.gob 127.0.0.1:8034]");
  EXPECT_EQ(Sprintf("[%s] pid[%d] %s", "WARN", 42, "x"), "[WARN] pid[42] x");
  EXPECT_EQ(Sprintf("invalid value %q for flag -%s: %v", "a\"b", "host-id", Error("parse error")),
            "invalid value \"a\\\"b\" for flag -host-id: parse error");
  EXPECT_EQ(Sprintf("IsSupervisorChild %v %t", true, false), "IsSupervisorChild true false");
  EXPECT_EQ(Sprintf("took %v", 22500ms), "took 22.5s");
  // The largest uint64_t would print as -1 if it passed through a signed type.
  EXPECT_EQ(Sprintf("%v %v", 1e6, uint64_t{18446744073709551615ULL}), "1e+06 18446744073709551615");
  EXPECT_EQ(Sprintf("  -%-5s|%5s|100%%", "ab", "cd"), "  -ab   |   cd|100%");
}

// A mismatch leaves a marker in the text, and the rest of the message still comes out.
TEST(SprintfTest, MismatchesAreVisible) {
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2), "one%!(EXTRA 2)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(text)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(SprintTest, BlanksOnlyBetweenNonTextOperands) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // Only 1 and 2 are both non-text neighbours, so only they get a blank.
  EXPECT_EQ(Sprint(1, 2, "x", 3), "1 2x3");
  // Sprintln, unlike Sprint, separates text operands too.
  EXPECT_EQ(Sprintln("bad proxy:", Error("unknown scheme ftp")), "bad proxy: unknown scheme ftp\n");
  EXPECT_EQ(Sprintln(), "\n");
}

}  // namespace
}  // namespace qb::core::format
