#pragma once

// gMock matchers for Result<T> and Status, and printers that show a result's error text and kind
// when an expectation fails (without them gtest prints the object's bytes):
//
//   EXPECT_THAT(Dial("10.0.0.1:80"), IsOk());
//   EXPECT_THAT(ParseUrl("socks5://[::1"), FailsWith("parse \"socks5://[::1\": missing ']' in
//   host")); EXPECT_THAT(got, FailsWith(StartsWith("GET http://"), ErrorKind::kTimeout));

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

#include "core/base/result.h"

namespace qb::core::base {

inline const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "kOther";
    case ErrorKind::kNoSuchFlag:
      return "kNoSuchFlag";
    case ErrorKind::kTimeout:
      return "kTimeout";
    case ErrorKind::kCancelled:
      return "kCancelled";
    case ErrorKind::kUnsupported:
      return "kUnsupported";
  }
  return "an unknown kind";
}

// Found by argument-dependent lookup: gtest prints Error and Result values with these.
inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << ErrorKindName(kind); }

inline void PrintTo(const Error& error, std::ostream* os) {
  *os << "error " << ::testing::PrintToString(error.message()) << " of kind "
      << ErrorKindName(error.kind());
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result) {
    *os << "failed with ";
    PrintTo(result.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok with " << ::testing::PrintToString(*result);
  }
}

}  // namespace qb::core::base

namespace qb::testing {

namespace internal {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      return true;
    }
    *listener << "which failed with ";
    if (listener->stream() != nullptr) {
      PrintTo(result.error(), listener->stream());
    }
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "failed"; }
};

class FailsWithMatcher {
 public:
  FailsWithMatcher(::testing::Matcher<const std::string&> message, std::optional<ErrorKind> kind)
      : message_(std::move(message)), kind_(kind) {}

  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.has_value()) {
      *listener << "which is ok";
      return false;
    }
    const Error& error = result.error();
    ::testing::StringMatchResultListener why;
    if (!message_.MatchAndExplain(error.message(), &why)) {
      *listener << "which failed with " << ::testing::PrintToString(error.message());
      if (!why.str().empty()) {
        *listener << ", " << why.str();
      }
      return false;
    }
    if (kind_ && error.kind() != *kind_) {
      *listener << "which failed with the text but of kind " << ErrorKindName(error.kind());
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error whose text ";
    message_.DescribeTo(os);
    if (kind_) {
      *os << " and whose kind is " << ErrorKindName(*kind_);
    }
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is ok, or fails otherwise than with an error whose text ";
    message_.DescribeTo(os);
    if (kind_) {
      *os << " and whose kind is " << ErrorKindName(*kind_);
    }
  }

 private:
  ::testing::Matcher<const std::string&> message_;
  std::optional<ErrorKind> kind_;
};

}  // namespace internal

// A Result or Status that holds its value.
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

// A failure whose text is message (a string, compared whole, or a string matcher such as
// StartsWith) and, when kind is given, whose kind is kind.
template <class M>
::testing::PolymorphicMatcher<internal::FailsWithMatcher> FailsWith(M message) {
  return ::testing::MakePolymorphicMatcher(internal::FailsWithMatcher(
      ::testing::MatcherCast<const std::string&>(std::move(message)), std::nullopt));
}
template <class M>
::testing::PolymorphicMatcher<internal::FailsWithMatcher> FailsWith(M message, ErrorKind kind) {
  return ::testing::MakePolymorphicMatcher(internal::FailsWithMatcher(
      ::testing::MatcherCast<const std::string&>(std::move(message)), kind));
}

}  // namespace qb::testing
