#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qb::config {

class bundle;

// The typed value behind one option, bound to storage its registrant owns. Set parses a text
// into that storage; a rejected text returns the value's own error ("parse error", "value out of
// range", ...), which never names the option. Runs on the start-up flow only.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  // A boolean option stands alone on the command line: it never takes the next argument.
  virtual bool IsBoolFlag() const { return false; }
  // The bundle a bundle option chooses from; null for every other kind.
  virtual bundle* AsBundle() { return nullptr; }
};

// A list option's value: an ordered list given as comma-separated text.
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Replaces the whole list with the non-empty comma-separated pieces of text, blanks kept as
  // they stand; fails with "empty list" (leaving the list empty) when no piece is left.
  Status Set(std::string_view text);
  std::string String() const;

  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  bool operator==(const StringSlice&) const = default;

 private:
  std::vector<std::string> items_;
};

// A bundle option's value: one named choice that stands for a group of assignments to other
// options ("name=value", or a bare name meaning "name=true"). Registering one goes through
// OptionSet::BundleVar with a bundle built from its table of choices.
class bundle {
 public:
  bundle() = default;
  explicit bundle(std::map<std::string, std::vector<std::string>> options)
      : options_(std::move(options)) {}

  // Selects choice; fails with "invalid bundle value " and the choice if it is not in the table,
  // keeping the earlier selection.
  Status Set(std::string_view choice);
  std::string String() const { return selected_; }
  bool isSet() const { return !selected_.empty(); }
  // The selected choice's assignments, split at their first "="; a later assignment to the same
  // name replaces an earlier one. Empty when nothing (or nothing known) is selected.
  std::map<std::string, std::string> get() const;

 private:
  std::map<std::string, std::vector<std::string>> options_;
  std::string selected_;
};

// One registered option. def_value is the value's text at registration and never changes.
struct Option {
  std::string name;
  std::string usage;
  std::unique_ptr<OptionValue> value;
  std::string def_value;
};

// A table of named, typed options, each with a set mark raised by a successful assignment by
// name or from the command line. It never prints and never ends the process: every failure is
// returned. Registering a name twice is a programming error and aborts.
class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& name() const { return name_; }

  // Registration: *p receives value, which becomes the option's default text. Integer options
  // read decimal, 0x/0X hexadecimal and 0-prefixed octal, with a sign unless unsigned.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  // The machine-word integer kind; on every platform we build for it is 64 bits wide.
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage);
  void StringSliceVar(StringSlice* p, std::string name, StringSlice value, std::string usage);
  // *p keeps its table of choices; its current selection (usually none) is the default.
  void BundleVar(bundle* p, std::string name, std::string usage);
  void Var(std::unique_ptr<OptionValue> value, std::string name, std::string usage);

  const Option* Lookup(std::string_view name) const;
  Option* Lookup(std::string_view name);

  // Assigns text to the named option and marks it. Fails with "no such flag -<name>" (kind
  // kNoSuchFlag) for an unknown name, or with the value's own error, leaving the mark alone.
  Status Set(std::string_view name, std::string_view text);
  bool IsSet(std::string_view name) const { return marks_.contains(name); }

  // Both visit in increasing byte order of the names.
  void forEachSet(const std::function<void(const Option&)>& visit) const;
  void forEachOption(const std::function<void(const Option&)>& visit) const;

  // Reads options from the front of args (the arguments after the program name) and stops at
  // the first error, keeping the assignments made before it. What follows the options (from
  // the first argument that is not one, or after "--") stays in Args().
  Status parseArgs(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }

  // The set marks and the parse state, for a caller that must try a source and then undo the
  // marks it left. Values are not part of it: they live in the registrants' storage.
  struct State {
    std::set<std::string, std::less<>> marks;
    bool parsed = false;
    std::vector<std::string> args;
  };
  State snapshot() const { return {marks_, parsed_, args_}; }
  void restore(State state);

 private:
  Status parseOne(bool* more);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string, std::less<>> marks_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace qb::config
