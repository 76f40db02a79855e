#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qb::core::format {

// The short notation of a duration: "0s", "350ms", "1.5µs", "22.5s", "2m0s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// One operand of the message formats, held by reference for the length of the call. Covers the
// kinds the agent's messages carry; each has a default text (the %v form).
class Arg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kFloat, kDuration, kList, kError };

  // NOLINTBEGIN(google-explicit-constructor): each argument of Sprintf becomes an Arg implicitly
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Arg(const char* s) : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  Arg(bool b) : kind_(Kind::kBool), unsigned_(b ? 1 : 0) {}
  template <std::signed_integral I>
  Arg(I i) : kind_(Kind::kSigned), signed_(i) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) Arg(U u) : kind_(Kind::kUnsigned), unsigned_(u) {}
  Arg(double f) : kind_(Kind::kFloat), float_(f) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        signed_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Arg(const std::vector<std::string>& list) : kind_(Kind::kList), list_(&list) {}
  Arg(const Error& e) : kind_(Kind::kError), text_(e.message()) {}
  // NOLINTEND(google-explicit-constructor)

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::kText || kind_ == Kind::kError; }
  // The default text form (%v): a list as "[a b]", an error as its message, a duration in the
  // short notation, a float as its shortest round-trip text.
  void AppendDefault(std::string& out) const;
  void AppendVerb(std::string& out, char verb) const;

 private:
  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const std::vector<std::string>* list_ = nullptr;
};

// printf-style formatting with the verbs the system's messages use: %s %v (default text),
// %d, %t, %q (quoted text), %%, with an optional "-" flag and width ("%-27s"). A verb with no
// operand left is written as "%!v(MISSING)"; operands left over are appended as
// "%!(EXTRA <value>, ...)", so a wrong format is visible rather than silent.
std::string VFormat(std::string_view fmt, const Arg* args, size_t count);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VFormat(fmt, nullptr, 0);
  } else {
    const Arg list[] = {Arg(args)...};
    return VFormat(fmt, list, sizeof...(A));
  }
}

// The operands one after another, with a blank between two operands only when neither is text.
std::string VSprint(const Arg* args, size_t count);
// The operands separated by blanks, with a final newline.
std::string VSprintln(const Arg* args, size_t count);

template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprint(list, sizeof...(A));
  }
}

template <class... A>
std::string Sprintln(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return "\n";
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprintln(list, sizeof...(A));
  }
}

}  // namespace qb::core::format
