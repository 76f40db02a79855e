#include "core/uuid/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qb::core::uuid {
namespace {

TEST(RandTest, LowerCaseHexOfTheAskedLength) {
  struct Case {
    std::string name;
    std::string value;
    size_t want_len;
  };
  const Case cases[] = {
      {"default", Rand(), 32},
      {"4 bytes", Rand(4), 8},
      {"none", Rand(0), 0},
      // Above the 256 bytes the kernel guarantees in one read.
      {"large", Rand(1000), 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.size(), c.want_len);
    EXPECT_EQ(c.value.find_first_not_of("0123456789abcdef"), std::string::npos) << c.value;
  }
  // A large draw that stopped early would end in zero bytes.
  EXPECT_NE(cases[3].value.substr(1900), std::string(100, '0'));
}

TEST(RandTest, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(Rand());
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace qb::core::uuid
