/*
 * Checks that an Error keeps its kind while context is put in front of its text, and that the IsOk
 * and FailsWith matchers accept, refuse and describe results correctly. Errors reach a Status or a
 * Result through Fail, and the matchers then look at text and kind together. The explanations are
 * compared word for word, so rewording a matcher or a printer means changing the strings here too.
 */
#include "core/base/result.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace qb::core::base {
namespace {

using qb::testing::FailsWith;
using qb::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ErrorTest, PrefixedKeepsTheKind) {
  // Listed by hand: a kind added to the enum is covered only once it is added here.
  const std::vector<ErrorKind> kinds = {ErrorKind::kOther, ErrorKind::kNoSuchFlag,
                                        ErrorKind::kTimeout, ErrorKind::kCancelled,
                                        ErrorKind::kUnsupported};
  for (ErrorKind kind : kinds) {
    SCOPED_TRACE(ErrorKindName(kind));
    const Error inner("connect timed out after 30s", kind);
    // Called on a const object, so it has to build a new error; the check on inner below proves
    // that the source keeps its text.
    Error outer = inner.Prefixed("dial tcp 10.0.0.1:80: ");
    EXPECT_EQ(outer.message(), "dial tcp 10.0.0.1:80: connect timed out after 30s");
    EXPECT_EQ(outer.kind(), kind);
    EXPECT_EQ(inner.message(), "connect timed out after 30s");
    // Twice, the later context in front; and from a temporary, without a copy to keep.
    Error twice = std::move(outer).Prefixed("GET http://10.0.0.1/: ");
    EXPECT_EQ(twice.message(),
              "GET http://10.0.0.1/: dial tcp 10.0.0.1:80: connect timed out after 30s");
    EXPECT_EQ(twice.kind(), kind);
    // The kind travels from the Error through Prefixed and Fail into the Status without being
    // named again.
    Status failed = Fail(Error("", kind).Prefixed("no text of its own"));
    EXPECT_THAT(failed, FailsWith("no text of its own", kind));
  }
}

TEST(ResultMatchersTest, MatchOnlyWhatTheySay) {
  const Status ok = Ok();
  const Result<int> seven = 7;
  const Result<int> timed_out = Fail("http: request timed out after 60s", ErrorKind::kTimeout);
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(seven, IsOk());
  EXPECT_THAT(timed_out, Not(IsOk()));
  // With no kind given, the text alone decides, so a kTimeout error matches.
  EXPECT_THAT(timed_out, FailsWith("http: request timed out after 60s"));
  EXPECT_THAT(timed_out, FailsWith(StartsWith("http: request"), ErrorKind::kTimeout));
  // A plain string has to equal the whole text; a leading part passes only through a matcher such
  // as StartsWith.
  EXPECT_THAT(timed_out, Not(FailsWith("http: request timed out")));
  EXPECT_THAT(timed_out, Not(FailsWith(HasSubstr("timed out"), ErrorKind::kCancelled)));
  // An ok result has no error to look at, so it is refused whatever the text matcher would accept.
  EXPECT_THAT(seven, Not(FailsWith(HasSubstr(""))));
}

// What a failed expectation prints: the error's text and kind, not the object's bytes.
TEST(ResultMatchersTest, ExplainTheErrorWhenTheyDoNotMatch) {
  struct Case {
    const char* name;
    ::testing::Matcher<const Result<int>&> matcher;
    Result<int> value;
    std::string explanation;
  };
  // A wrong text is quoted without its kind; the kind is reported only when the text did match.
  const std::vector<Case> cases = {
      {"failed where ok was expected", IsOk(), Fail("lookup db: no such host"),
       "which failed with error \"lookup db: no such host\" of kind kOther"},
      {"ok where a failure was expected", FailsWith("x"), 3, "which is ok"},
      {"another text", FailsWith("proxy: bad proxy-uri"), Fail("proxy: bad https_proxy"),
       "which failed with \"proxy: bad https_proxy\""},
      {"the text, another kind", FailsWith("canceled", ErrorKind::kCancelled),
       Fail("canceled", ErrorKind::kTimeout), "which failed with the text but of kind kTimeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::StringMatchResultListener listener;
    // Called directly rather than through EXPECT_THAT, because the mismatch is wanted here and its
    // explanation has to be read back from the listener.
    EXPECT_FALSE(c.matcher.MatchAndExplain(c.value, &listener));
    EXPECT_EQ(listener.str(), c.explanation);
  }
  EXPECT_EQ(::testing::PrintToString(Result<int>(Fail("gone", ErrorKind::kCancelled))),
            "failed with error \"gone\" of kind kCancelled");
  EXPECT_EQ(::testing::PrintToString(Result<int>(5)), "ok with 5");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(FailsWith("gone", ErrorKind::kCancelled)),
            "fails with an error whose text is equal to \"gone\" and whose kind is kCancelled");
}

}  // namespace
}  // namespace qb::core::base
