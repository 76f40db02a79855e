#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace qb::core::base {

// The few failures a caller must tell apart; every other error is known only by its text.
enum class ErrorKind {
  kOther,
  kNoSuchFlag,
  kTimeout,
  kCancelled,
  kUnsupported,
};

// An error is its message exactly as the system states it, plus a kind where a caller branches.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // The same error with context put before its text ("dial tcp 10.0.0.1:80: " + the text). The
  // kind, and whatever else an error carries, stays: a layer that passes a lower failure up with
  // its own words in front re-wraps it this way, so that a caller above can still branch on it.
  Error Prefixed(std::string_view prefix) const& {
    Error out = *this;
    out.message_.insert(0, prefix);
    return out;
  }
  Error Prefixed(std::string_view prefix) && {
    message_.insert(0, prefix);
    return std::move(*this);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// The value or the error that kept it from being made. Result<void> is a plain success/failure.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  // Implicit, so that `return Fail(...)` and `return value` read plainly.
  Result(tl::expected<T, Error> other)  // NOLINT(google-explicit-constructor): see above
      : tl::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

inline Status Ok() { return {}; }

}  // namespace qb::core::base

namespace qb {
using core::base::Error;
using core::base::ErrorKind;
using core::base::Fail;
using core::base::Ok;
using core::base::Result;
using core::base::Status;
}  // namespace qb
