/*
 * Exercises a timestamp of whole seconds held in 32 bits: conversion to and from the system clock,
 * rounding to windows, and spreading times within a window. Arithmetic wraps modulo 2^32 instead
 * of failing, while a window of zero seconds panics. The spread is tested twice, against a table
 * of exact results and against its bounds.
 */
#include "core/ts/ts.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "core/testdata/md5_cases.h"

namespace qb::core::ts {
namespace {

using std::chrono::system_clock;

TEST(TsTest, ConvertsToAndFromTimePoints) {
  EXPECT_EQ(Ts(0).Time(), system_clock::time_point());
  EXPECT_EQ(Ts(1700000000).Time(), system_clock::time_point(std::chrono::seconds(1700000000)));
  // Sub-second parts are cut off; seconds past 2^32 keep their low 32 bits.
  EXPECT_EQ(Ts::FromTime(system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            Ts(1700000000));
  EXPECT_EQ(Ts::FromTime(system_clock::time_point(std::chrono::seconds((1LL << 32) + 5))), Ts(5));

  Ts before = Ts::Now();
  Ts from_now = Ts::FromTime(system_clock::now());
  EXPECT_LE(before, from_now);
  // The clock may pass into the next second between the two readings, so a difference of one is
  // allowed.
  EXPECT_LE(from_now.Seconds() - before.Seconds(), 1u);
}

TEST(TsTest, WindowArithmetic) {
  struct Case {
    uint32_t t;
    uint32_t n;
    uint32_t floor;
    uint32_t ceil;
  };
  // Floor takes off the remainder: 121 % 60 is 1, giving 120, and Ceil goes on to 180 unless the
  // time is already on a boundary. In the last row the remainder is 15, so the floor is
  // 4294967280; adding 60 passes 2^32 and leaves 44.
  const Case cases[] = {
      {120, 60, 120, 120},
      {121, 60, 120, 180},
      {179, 60, 120, 180},
      {0, 60, 0, 0},
      {7, 1, 7, 7},
      {59, 60, 0, 60},
      // 2^32 is no multiple of 60: the last window is cut short and the next one wraps.
      {4294967295u, 60, 4294967280u, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " in windows of " + std::to_string(c.n));
    EXPECT_EQ(Ts(c.t).Floor(c.n).Seconds(), c.floor);
    EXPECT_EQ(Ts(c.t).Ceil(c.n).Seconds(), c.ceil);
  }
  EXPECT_EQ(Ts(10).Add(5), Ts(15));
  EXPECT_EQ(Ts(10).Add(-11), Ts(4294967295u));
  EXPECT_EQ(Ts(4294967295u).Add(2), Ts(1));
}

TEST(TsTest, SpreadMatchesIndependentDigests) {
  for (const testdata::SpreadCase& c : testdata::kSpreadCases) {
    SCOPED_TRACE("t=" + std::to_string(c.t) + " n=" + std::to_string(c.n) +
                 " salt=" + std::to_string(c.salt));
    // The table fixes the exact second for each time, window and salt, so a change to how the
    // spread is computed fails here even if the results stay in bounds.
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.n, c.salt).Seconds(), c.within_next);
    EXPECT_EQ(Ts(c.t).RandomlyWithin(c.n, c.salt).Seconds(), c.within);
  }
}

TEST(TsTest, SpreadStaysInsideTheWindow) {
  // The step of 7 shares no factor with 60, so the loop reaches every offset within a minute.
  for (uint32_t t = 1700000000; t < 1700000000 + 600; t += 7) {
    for (uint32_t salt : {0u, 1u, 0xFFFFFFFFu}) {
      uint32_t next = Ts(t).RandomlyWithinNext(60, salt).Seconds();
      EXPECT_GE(next, t);
      EXPECT_LE(next, t + 59);
      uint32_t floor = Ts(t).Floor(60).Seconds();
      uint32_t within = Ts(t).RandomlyWithin(60, salt).Seconds();
      // This window is anchored at the floor, so the result may lie before t: 1700000000 is 20
      // seconds into its minute, and the range starts at 1699999980.
      EXPECT_GE(within, floor);
      EXPECT_LE(within, floor + 59);
    }
  }
}

TEST(TsTest, ZeroWindowIsAProgrammingError) {
  EXPECT_THROW((void)Ts(5).Floor(0), Panic);
  EXPECT_THROW((void)Ts(5).Ceil(0), Panic);
  EXPECT_THROW((void)Ts(5).RandomlyWithinNext(0), Panic);
  EXPECT_THROW((void)Ts(5).RandomlyWithin(0, 3), Panic);
}

}  // namespace
}  // namespace qb::core::ts
