/*
 * Turns option text into typed values and keeps a table of named options, each of which can carry
 * a set mark. Registration stores the default in the caller's variable, wraps that variable in a
 * value object and enters it in the table under its name. Assignments arrive either by name or
 * from an argument list. Both paths look the option up, let its value object parse the text into
 * the caller's variable, and raise the mark only if that succeeds. Nothing here checks an existing
 * mark before assigning, so a caller that ranks its sources must test the mark first.
 */
#include "config/option_set.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/base/check.h"
#include "core/text/quote.h"

namespace qb::config {
namespace {

using core::text::Quote;

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Syntax and range stay apart because they leave different values behind: 0 for bad syntax, the
// nearest limit for a number that is too large or too small.
enum class NumStatus { kOk, kSyntax, kRange };

struct Magnitude {
  uint64_t value = 0;
  NumStatus status = NumStatus::kOk;
};

// Letters map up to 35 whatever the base, so the caller must still compare the result with its
// base; -1 marks a character that is no digit in any base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return -1;
}

// Unsigned digits in decimal, 0x/0X hexadecimal or 0-prefixed octal. Overflow is reported where
// it happens, before any later bad digit is seen, and yields the largest value.
Magnitude parseMagnitude(std::string_view s) {
  if (s.empty()) {
    return {0, NumStatus::kSyntax};
  }
  int base = 10;
  // A lone "0" takes the octal branch, leaves no digits for the loop and yields 0. "0x" without
  // digits is too short for hexadecimal, so its "x" is read as an octal digit and rejected, as is
  // the "8" in "08".
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    const int d = digitValue(c);
    if (d < 0 || d >= base) {
      return {0, NumStatus::kSyntax};
    }
    const auto ud = static_cast<uint64_t>(d);
    // Tests n * base + ud against the limit without computing it, since the product itself could
    // wrap. In decimal with n = 1844674407370955161, a next digit of 5 gives exactly 2^64-1 and
    // passes; for a 6 the bound drops to 1844674407370955160 and the number is out of range.
    if (n > (kMax - ud) / static_cast<uint64_t>(base)) {
      return {kMax, NumStatus::kRange};
    }
    n = n * static_cast<uint64_t>(base) + ud;
  }
  return {n, NumStatus::kOk};
}

struct Signed {
  int64_t value = 0;
  NumStatus status = NumStatus::kOk;
};

// The sign comes off before the base prefix is read, so "-0x10" is -16. A sign alone leaves an
// empty text and a second sign is no digit, so both are syntax errors.
Signed parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const Magnitude m = parseMagnitude(s);
  if (m.status == NumStatus::kSyntax) {
    return {0, NumStatus::kSyntax};
  }
  // An overflowing magnitude comes back as the largest value, so it lands in a limit here too.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The limits are uneven: 9223372036854775808 is out of range, while the same digits after a
  // minus sign are the smallest int64_t and pass.
  if (!neg && m.value >= kCutoff) {
    return {std::numeric_limits<int64_t>::max(), NumStatus::kRange};
  }
  if (neg && m.value > kCutoff) {
    return {std::numeric_limits<int64_t>::min(), NumStatus::kRange};
  }
  // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
  const uint64_t bits = neg ? (~m.value + 1) : m.value;
  // The conversion keeps the bit pattern: for "-5" bits is 2^64-5, which reads as -5 in two's
  // complement. For "-0" the addition wraps back to 0.
  return {static_cast<int64_t>(bits), NumStatus::kOk};
}

Status numStatus(NumStatus s) {
  switch (s) {
    case NumStatus::kOk:
      return Ok();
    case NumStatus::kSyntax:
      return Fail(std::string(kParseError));
    case NumStatus::kRange:
      return Fail(std::string(kRangeError));
  }
  return Ok();
}

// Accepts just these spellings; "yes", "tRUE" and an empty text give nullopt, which BoolValue
// turns into a parse error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A rejected text still overwrites the storage, with false or 0 for bad syntax and the nearest
// limit for a range error, and the option stays unmarked: a lower-ranking source may still set
// it, and if none does the fall-back is what the program sees.
class BoolValue : public OptionValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    const std::optional<bool> v = parseBool(text);
    *p_ = v.value_or(false);
    return v ? Ok() : Fail(std::string(kParseError));
  }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

// Takes any text, the empty one included, so assigning to a string option cannot fail.
class StringValue : public OptionValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }

 private:
  std::string* p_;
};

// Serves both IntVar and Int64Var, which share 64-bit storage.
class IntValue : public OptionValue {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override {
    const Signed v = parseSigned(text);
    *p_ = v.value;
    return numStatus(v.status);
  }

 private:
  int64_t* p_;
};

// Parses the magnitude directly, so any sign is a syntax error: both "-1" and "+5" are rejected
// and leave 0.
class Uint64Value : public OptionValue {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override {
    const Magnitude v = parseMagnitude(text);
    *p_ = v.value;
    return numStatus(v.status);
  }

 private:
  uint64_t* p_;
};

// A rejected text loses the earlier list, because StringSlice::Set clears it before looking for
// pieces.
class StringSliceValue : public OptionValue {
 public:
  explicit StringSliceValue(StringSlice* p) : p_(p) {}
  std::string String() const override { return p_->String(); }
  Status Set(std::string_view text) override { return p_->Set(text); }

 private:
  StringSlice* p_;
};

// Unlike the other kinds, a rejected text leaves the storage as it was. AsBundle lets code that
// holds just an OptionValue reach the bundle and expand its choice.
class BundleValue : public OptionValue {
 public:
  explicit BundleValue(bundle* p) : p_(p) {}
  std::string String() const override { return p_->String(); }
  Status Set(std::string_view text) override { return p_->Set(text); }
  bundle* AsBundle() override { return p_; }

 private:
  bundle* p_;
};

}  // namespace

Status StringSlice::Set(std::string_view text) {
  // The old items are destroyed before text is read, so text must not be a view into one of them.
  items_.clear();
  size_t start = 0;
  // For "a,,b" start goes 0, 2, 3 and then 5, past the size of 4: "a" is kept, the empty piece at
  // 2 is skipped, and "b" runs to the end of the text.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      comma = text.size();
    }
    if (comma > start) {
      items_.emplace_back(text.substr(start, comma - start));
    }
    start = comma + 1;
  }
  if (items_.empty()) {
    return Fail("empty list");
  }
  return Ok();
}

// Set reads this text back to the same list as long as no item is empty or holds a comma, which a
// list built through a constructor may.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += items_[i];
  }
  return out;
}

Status bundle::Set(std::string_view choice) {
  if (options_.find(std::string(choice)) == options_.end()) {
    return Fail("invalid bundle value " + std::string(choice));
  }
  selected_.assign(choice);
  return Ok();
}

std::map<std::string, std::string> bundle::get() const {
  std::map<std::string, std::string> out;
  if (selected_.empty()) {
    return out;
  }
  // Set admits only choices from the table, so a miss here is a guard and not an expected path.
  const auto it = options_.find(selected_);
  if (it == options_.end()) {
    return out;
  }
  // "a=b=c" gives a the value "b=c", "a=" gives it an empty value, and a bare "a" gives it "true".
  for (const std::string& assignment : it->second) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
      out[assignment] = "true";
    } else {
      out[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    }
  }
  return out;
}

// The default goes into *p before Var runs, because Var reads the default text back through the
// value object; the other typed registrations keep the same order. The set holds on to p, so the
// storage must stay valid as long as options are read or assigned.
void OptionSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void OptionSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void OptionSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void OptionSet::Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void OptionSet::Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<Uint64Value>(p), std::move(name), std::move(usage));
}

void OptionSet::StringSliceVar(StringSlice* p, std::string name, StringSlice value,
                               std::string usage) {
  *p = std::move(value);
  Var(std::make_unique<StringSliceValue>(p), std::move(name), std::move(usage));
}

void OptionSet::BundleVar(bundle* p, std::string name, std::string usage) {
  Var(std::make_unique<BundleValue>(p), std::move(name), std::move(usage));
}

// The default text is taken before value is moved into the option. The name is copied first
// because it is needed twice, as the map key and inside the Option.
void OptionSet::Var(std::unique_ptr<OptionValue> value, std::string name, std::string usage) {
  QB_CHECK(!options_.contains(name));
  std::string def_value = value->String();
  std::string key = name;
  options_.emplace(std::move(key), Option{std::move(name), std::move(usage), std::move(value),
                                          std::move(def_value)});
}

const Option* OptionSet::Lookup(std::string_view name) const {
  const auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Option* OptionSet::Lookup(std::string_view name) {
  const auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// Assigning again to a marked option simply overwrites its value. A refused text may already have
// changed the storage, although no mark is raised.
Status OptionSet::Set(std::string_view name, std::string_view text) {
  Option* option = Lookup(name);
  if (option == nullptr) {
    return Fail("no such flag -" + std::string(name), ErrorKind::kNoSuchFlag);
  }
  if (Status st = option->value->Set(text); !st) {
    return st;
  }
  marks_.emplace(name);
  return Ok();
}

// The lookup is not checked: marks are raised only for registered names and options are never
// removed. This also relies on restore being given a state taken from this same set. The visitor
// must not call restore, which would replace the marks being walked.
void OptionSet::forEachSet(const std::function<void(const Option&)>& visit) const {
  for (const std::string& name : marks_) {
    visit(options_.find(name)->second);
  }
}

void OptionSet::forEachOption(const std::function<void(const Option&)>& visit) const {
  for (const auto& [name, option] : options_) {
    visit(option);
  }
}

void OptionSet::restore(State state) {
  marks_ = std::move(state.marks);
  parsed_ = state.parsed;
  args_ = std::move(state.args);
}

// Marks from earlier assignments stay, and Parsed() turns true even if parsing then fails. An
// option given twice ends with its last value.
Status OptionSet::parseArgs(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  for (;;) {
    bool more = false;
    if (Status st = parseOne(&more); !st) {
      return st;
    }
    if (!more) {
      return Ok();
    }
  }
}

// Handles at most one option from the front of args_ and sets *more only when one was assigned.
// With an integer option n and the arguments "-n 5 file", the first call consumes "-n" and "5";
// the second finds "file", leaves it in place and ends the loop.
Status OptionSet::parseOne(bool* more) {
  *more = false;
  if (args_.empty()) {
    return Ok();
  }
  // A copy, because erasing the front of args_ below destroys the original while arg is still
  // needed.
  const std::string arg = args_.front();
  // An empty argument or a single "-" counts as an ordinary argument and ends the options.
  if (arg.size() < 2 || arg[0] != '-') {
    return Ok();
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args_.erase(args_.begin());
      return Ok();
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects forms such as "---x" and "-=v". The argument is still in args_ at this point; later
  // failures have already consumed it.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + arg);
  }
  args_.erase(args_.begin());

  // The name cannot start with "=", so the search begins at its second byte.
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "--name=a=b" gives name the value "a=b".
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  Option* option = Lookup(name);
  if (option == nullptr) {
    return Fail("flag provided but not defined: -" + name);
  }
  // With a boolean option v, "-v false" sets v to true and leaves "false" as the first ordinary
  // argument, which ends parsing; turning it off takes "-v=false".
  if (option->value->IsBoolFlag()) {
    if (!has_value) {
      value = "true";
    }
    if (Status st = option->value->Set(value); !st) {
      return Fail(
          st.error().Prefixed("invalid boolean value " + Quote(value) + " for -" + name + ": "));
    }
  } else {
    // The next argument is taken whatever it looks like, even "--" or another option. "-n="
    // already has a value, the empty text, and takes nothing more.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      return Fail("flag needs an argument: -" + name);
    }
    if (Status st = option->value->Set(value); !st) {
      return Fail(
          st.error().Prefixed("invalid value " + Quote(value) + " for flag -" + name + ": "));
    }
  }
  // This path calls the value object directly instead of OptionSet::Set, so it must raise the mark
  // itself. The name is moved away only here, after the error texts that use it.
  marks_.emplace(std::move(name));
  *more = true;
  return Ok();
}

}  // namespace qb::config
