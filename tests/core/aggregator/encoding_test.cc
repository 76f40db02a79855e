/*
 * Checks the two encoders for observations: the text form, one line for each observation, and the
 * binary form, one header followed by records. Text is compared with exact strings and read back
 * with strtod. Binary messages are compared by size and bytes and read back through the listener
 * tool's decoder. Encode, the helper for the binary tests, returns the written bytes and reports
 * how many observations went in, which is what a caller needs to split a long list over several
 * messages.
 */
#include "core/aggregator/encoding.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "tools/aggr-listen/decode.h"

namespace qb::core::aggregator {
namespace {

using telemetry::Observation;

// The second may be left out because the text form does not carry it.
Observation Obs(uint64_t host, std::string name, double value, uint8_t type,
                uint32_t second = 1600000000) {
  return Observation{host, std::move(name), value, type, ts::Ts(second), 0};
}

TEST(EncodeObservationTest, WritesEachTextForm) {
  struct Case {
    const char* name;
    Observation obs;
    std::string line;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Host 0 is left out of the line. Type t takes nanoseconds and prints microseconds, so 1500
  // becomes 1.5us; the other values are printed with as many digits as it takes to read them back.
  const std::vector<Case> cases = {
      {"count, no host", Obs(0, "agents.a.b", 3, 'c'), "agents.a.b 3 c"},
      {"fraction", Obs(0, "agents.a.b", 0.25, 'c'), "agents.a.b 0.25 c"},
      {"host", Obs(42, "agents.a.b", 3, 'c'), "42 agents.a.b 3 c"},
      {"largest host", Obs(18446744073709551615u, "n", 1, 'g'), "18446744073709551615 n 1 g"},
      {"total", Obs(0, "n", -2.5, 'd'), "n -2.5 d"},
      {"duration in microseconds", Obs(0, "agents.a.b", 1500, 't'), "agents.a.b 1.5us t"},
      {"one nanosecond", Obs(0, "n", 1, 't'), "n 0.001us t"},
      {"no exponent for large values", Obs(0, "n", 1e21, 'g'), "n 1000000000000000000000 g"},
      {"no exponent for small values", Obs(0, "n", 1e-7, 'g'), "n 0.0000001 g"},
      {"shortest round trip", Obs(0, "n", 0.1 + 0.2, 'g'), "n 0.30000000000000004 g"},
      {"not a number", Obs(0, "n", std::nan(""), 'g'), "n NaN g"},
      {"infinities", Obs(0, "n", inf, 'c'), "n +Inf c"},
      {"negative infinity", Obs(0, "n", -inf, 'd'), "n -Inf d"},
      {"zero", Obs(0, "n", 0, 'c'), "n 0 c"},
      {"negative zero keeps its sign", Obs(0, "n", -0.0, 'c'), "n -0 c"},
      {"whole number beyond 2^53", Obs(0, "n", 18014398509481988.0, 'd'), "n 18014398509481988 d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf;
    encodeObservation(c.obs, buf);
    EXPECT_EQ(buf, c.line);
  }
  std::string buf;
  encodeObservation(Obs(0, "agents.a.b", 3, 'c'), buf);
  // Ten bytes of name, two spaces, the value and the type make 14, so no newline is added.
  EXPECT_EQ(buf.size(), 14u);
}

TEST(EncodeObservationTest, AppendsToWhatTheBufferHolds) {
  std::string buf = "12 x 1 c\n";
  encodeObservation(Obs(0, "y", 2, 'g'), buf);
  EXPECT_EQ(buf, "12 x 1 c\ny 2 g");
}

// Whatever the value, the text has no exponent and reads back as exactly the same double.
TEST(EncodeObservationTest, ValuesReadBackExactly) {
  // The fixed seed gives the same values on each run.
  std::mt19937_64 rng(7);
  std::vector<double> values = {
      std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::min(), 123456789.125, 5e-324,
      // whole numbers on both sides of 2^53
      -5, 9007199254740991.0, 9007199254740992.0, 9007199254740994.0, -9007199254740994.0, 1e300};
  for (int i = 0; i < 2000; ++i) {
    // Random bits give widely spread exponents, and at times a NaN or an infinity; the shifted
    // integers run from 64-bit whole numbers down to 0 and -1.
    values.push_back(std::bit_cast<double>(rng()));
    values.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (i % 64)));
  }
  for (double v : values) {
    if (!std::isfinite(v)) {
      continue;
    }
    std::string text;
    // Type g prints the number unscaled, where t would divide it by 1000.
    AppendTextValue(v, 'g', text);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v);
  }
}

TEST(EncodeObservationTest, RefusesUnknownTypes) {
  std::string buf = "kept";
  try {
    encodeObservation(Obs(7, "n", 1, 'x'), buf);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unimplemented typex");
  }
  // The host and name come before the type in a line, yet nothing of them is left in the buffer.
  EXPECT_EQ(buf, "kept");
}

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) {
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

std::vector<uint8_t> Encode(const std::vector<Observation>& obs, size_t capacity, size_t* n) {
  std::vector<uint8_t> buf(capacity);
  BinbufResult r = encodeObservationsBinbuf(obs, buf);
  *n = r.n;
  // Cuts off the part of the buffer that was not written.
  buf.resize(r.size);
  return buf;
}

TEST(EncodeObservationsBinbufTest, WritesTheWorkedExample) {
  size_t n = 0;
  auto msg = Encode({Obs(42, "agents.a.b", 3.0, 'c', 1600000000)}, 508, &n);
  EXPECT_EQ(n, 1u);
  // 16 bytes of header, 10 of record head and 10 of name make the 36 here.
  EXPECT_EQ(msg, Bytes({0x00, 0x24, 0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0x2a,
                        0x5f, 0x5e, 0x10, 0x00, 0x40, 0x08, 0,    0,    0,    0,    0,    0,
                        0x63, 0x0a, 0x61, 0x67, 0x65, 0x6e, 0x74, 0x73, 0x2e, 0x61, 0x2e, 0x62}));
}

TEST(EncodeObservationsBinbufTest, LeavesTheBufferAloneWhenNothingFits) {
  struct Case {
    const char* name;
    std::vector<Observation> obs;
    size_t capacity;
  };
  // The first record of the second row needs 16 + 10 + 483 = 509 bytes. In the third row the
  // second observation would fit, but encoding stops at the first that does not. The last buffer
  // is one byte short of a header.
  const std::vector<Case> cases = {
      {"empty list", {}, 508},
      {"first too big", {Obs(1, std::string(483, 'n'), 1, 'c')}, 508},
      {"name over 255 bytes", {Obs(1, std::string(256, 'n'), 1, 'c'), Obs(1, "ok", 1, 'c')}, 7735},
      {"no room for the header", {Obs(1, "", 1, 'c')}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler makes any byte that is written show up.
    std::vector<uint8_t> buf(c.capacity, 0xee);
    BinbufResult r = encodeObservationsBinbuf(c.obs, buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(c.capacity, 0xee));
  }
}

TEST(EncodeObservationsBinbufTest, FitsTheLongestPrefix) {
  // 16 + (10 + 100) * 4 = 456; a fifth record of 42 name bytes makes exactly 508.
  std::vector<Observation> obs(4, Obs(5, std::string(100, 'a'), 1, 'c'));
  obs.push_back(Obs(5, std::string(42, 'b'), 2, 'c'));
  size_t n = 0;
  auto msg = Encode(obs, 508, &n);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(msg.size(), 508u);
  // One more name byte makes 509, so the fifth record no longer fits.
  obs.back().Name += 'b';
  msg = Encode(obs, 508, &n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(msg.size(), 456u);
  // A name of 255 bytes is the longest a record holds; one over it ends the prefix.
  obs = {Obs(5, std::string(255, 'c'), 1, 'c'), Obs(5, std::string(256, 'd'), 1, 'c')};
  msg = Encode(obs, 7735, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(msg.size(), 16u + 10 + 255);
}

TEST(EncodeObservationsBinbufTest, SplitsFiftyShortNamesFortyFourAndSix) {
  std::vector<Observation> obs;
  for (int i = 0; i < 50; ++i) {
    obs.push_back(Obs(9, std::string(1, static_cast<char>('A' + i % 26)), i, 'g', 1700000000));
  }
  size_t n = 0;
  auto first = Encode(obs, 508, &n);
  // Each record takes 11 bytes: 16 + 44 * 11 = 500, and a 45th would make 511.
  ASSERT_EQ(n, 44u);
  EXPECT_EQ(first.size(), 500u);
  // The next message starts at the count the first call returned.
  auto second = Encode(std::vector<Observation>(obs.begin() + 44, obs.end()), 508, &n);
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(second.size(), 16u + 6 * 11);

  auto decoded = tools::aggr_listen::DecodeBinbuf(first);
  ASSERT_TRUE(decoded.has_value());
  auto rest = tools::aggr_listen::DecodeBinbuf(second);
  ASSERT_TRUE(rest.has_value());
  decoded->insert(decoded->end(), rest->begin(), rest->end());
  ASSERT_EQ(decoded->size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ((*decoded)[i].Name, obs[i].Name);
    EXPECT_EQ((*decoded)[i].Value, obs[i].Value);
    EXPECT_EQ((*decoded)[i].Host, 9u);
    EXPECT_EQ((*decoded)[i].Timestamp, ts::Ts(1700000000));
  }
}

TEST(EncodeObservationsBinbufTest, CopiesTypeAndValueBitsAsTheyAre) {
  // Unlike text, binary neither scales a t value nor refuses an unknown type.
  std::vector<Observation> obs = {Obs(1, "a", -0.0, 't'), Obs(2, "b", std::nan(""), 'x'),
                                  Obs(3, "c", 1, 0)};
  size_t n = 0;
  auto msg = Encode(obs, 508, &n);
  ASSERT_EQ(n, 3u);
  // Host and second come from the first observation only.
  EXPECT_EQ(msg[11], 1);
  auto decoded = tools::aggr_listen::DecodeBinbuf(msg);
  ASSERT_TRUE(decoded.has_value());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*decoded)[i].Type, obs[i].Type);
    // Compares bits because a NaN never equals itself and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>((*decoded)[i].Value), std::bit_cast<uint64_t>(obs[i].Value));
  }
}

}  // namespace
}  // namespace qb::core::aggregator
