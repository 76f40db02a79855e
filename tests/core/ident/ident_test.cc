/*
 * Checks IDFromString against a table of texts paired with expected IDs; the trace names the text
 * that failed.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include "core/testdata/md5_cases.h"

namespace qb::core::ident {
namespace {

TEST(IDFromStringTest, MatchesIndependentDigests) {
  for (const testdata::IDCase& c : testdata::kIDCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IDFromString(c.text), c.id);
  }
}

}  // namespace
}  // namespace qb::core::ident
