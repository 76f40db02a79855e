/*
 * Pins down how an OptionSet turns texts into typed values, which options it marks as set, and how
 * it splits a command line into options and positional arguments. Two results are tracked side by
 * side throughout: the value in the caller's storage and the mark that says a source set it. They
 * can disagree, since a rejected text may change the value without raising the mark. Table-driven
 * tests build a fresh AllKinds for each case so that neither leaks into the next. StringSlice and
 * bundle are also tested on their own, without a set around them.
 */
#include "config/option_set.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace qb::config {
namespace {

// One option of each kind, registered with non-zero defaults so that fall-backs show.
struct AllKinds {
  AllKinds() {
    set_.BoolVar(&b_, "b", true, "a switch");
    set_.StringVar(&s_, "s", "dflt", "a text");
    set_.IntVar(&n_, "n", 7, "a machine-word integer");
    set_.Int64Var(&n64_, "n64", 7, "a 64-bit integer");
    set_.Uint64Var(&u_, "u", 7, "an unsigned integer");
    set_.StringSliceVar(&l_, "l", {"x", "y"}, "a list");
    set_.BundleVar(&bundle_, "preset", "a bundle");
  }

  // The names come in the order forEachSet visits them, which is byte order and not the order of
  // setting, so expected lists must be sorted.
  std::vector<std::string> marked() const {
    std::vector<std::string> names;
    set_.forEachSet([&](const Option& o) { names.push_back(o.name); });
    return names;
  }

  OptionSet set_{"test"};
  bool b_ = false;
  std::string s_;
  int64_t n_ = 0;
  int64_t n64_ = 0;
  uint64_t u_ = 0;
  StringSlice l_;
  // The one choice, fast, expands to s=quick. Here the set only records the choice; nothing in
  // these tests applies the expansion to s.
  bundle bundle_{{{"fast", {"s=quick"}}}};
};

// Inheriting AllKinds lets a test use set_ and the storage directly, while the table-driven tests
// can still create further AllKinds objects of their own.
class OptionSetTest : public ::testing::Test, public AllKinds {};

TEST_F(OptionSetTest, ValueTextsAndFallBacks) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view option;
    std::string text;
    std::string error;  // empty when accepted
    std::string value;  // the option's text afterwards, fall-back included
  };
  // A malformed number falls back to 0 and not to the registered 7, while one out of range falls
  // back to the nearest limit. A leading 0 means octal, so 017 is 1*8+7 = 15 and 08 is malformed.
  // 0x8000000000000000 is 2^63, one above the signed maximum. The 20-digit text ending in x
  // reports the range error, so overflow is noticed before the stray character. Unsigned options
  // refuse any sign, even a plus.
  const std::vector<Case> cases = {
      {"b", "1", "", "true"},
      {"b", "t", "", "true"},
      {"b", "T", "", "true"},
      {"b", "TRUE", "", "true"},
      {"b", "True", "", "true"},
      {"b", "0", "", "false"},
      {"b", "f", "", "false"},
      {"b", "F", "", "false"},
      {"b", "FALSE", "", "false"},
      {"b", "False", "", "false"},
      {"b", "tRUE", "parse error", "false"},
      {"b", "yes", "parse error", "false"},
      {"b", "", "parse error", "false"},
      {"n", "42", "", "42"},
      {"n", "-42", "", "-42"},
      {"n", "+42", "", "42"},
      {"n", "0x1F", "", "31"},
      {"n", "0X1f", "", "31"},
      {"n", "-0x10", "", "-16"},
      {"n", "017", "", "15"},
      {"n", "0", "", "0"},
      {"n", "9223372036854775807", "", std::to_string(kMax)},
      {"n", "-9223372036854775808", "", std::to_string(kMin)},
      {"n", "9223372036854775808", "value out of range", std::to_string(kMax)},
      {"n", "-9223372036854775809", "value out of range", std::to_string(kMin)},
      {"n", "0x8000000000000000", "value out of range", std::to_string(kMax)},
      {"n", "99999999999999999999x", "value out of range", std::to_string(kMax)},
      {"n", "x", "parse error", "0"},
      {"n", "", "parse error", "0"},
      {"n", "-", "parse error", "0"},
      {"n", "0x", "parse error", "0"},
      {"n", "08", "parse error", "0"},
      {"n", "0b101", "parse error", "0"},
      {"n", "1_000", "parse error", "0"},
      {"n", " 1", "parse error", "0"},
      {"n", "1.5", "parse error", "0"},
      {"n64", "-0x7fffffffffffffff", "", "-9223372036854775807"},
      {"n64", "1e3", "parse error", "0"},
      {"u", "18446744073709551615", "", "18446744073709551615"},
      {"u", "0xffffffffffffffff", "", "18446744073709551615"},
      {"u", "18446744073709551616", "value out of range", "18446744073709551615"},
      {"u", "+5", "parse error", "0"},
      {"u", "-1", "parse error", "0"},
      {"s", "", "", ""},
      {"s", " any text=\"x\" ", "", " any text=\"x\" "},
      {"l", "a,b", "", "a,b"},
      {"l", ",,", "empty list", ""},
      {"preset", "fast", "", "fast"},
      {"preset", "slow", "invalid bundle value slow", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + "=" + c.text);
    // A new set per case keeps the mark check below honest: a mark left by an earlier accepted
    // text would hide a missing or wrongly raised one.
    AllKinds fresh;
    Status st = fresh.set_.Set(c.option, c.text);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Read back through the option's own String, so the check covers both the stored value and its
    // printed form: 0x1F comes back as 31 and T as true.
    EXPECT_EQ(fresh.set_.Lookup(c.option)->value->String(), c.value);
    // A rejected text overwrites the storage but never raises the mark.
    EXPECT_EQ(flagWasSet(fresh.set_, c.option), c.error.empty());
  }
}

// Tells the two ways Set can fail apart: an unknown name has its own error kind, while a known
// name with a bad text fails on the value. Neither leaves a mark.
TEST_F(OptionSetTest, SetByNameRaisesTheMarkOnlyOnSuccess) {
  EXPECT_FALSE(flagWasSet(set_, "n"));
  Status unknown = set_.Set("nope", "1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such flag -nope");
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNoSuchFlag);

  // This failed attempt has already overwritten the registered 7 with 0; only the mark shows that
  // nothing valid was set.
  EXPECT_FALSE(set_.Set("n", "x"));
  EXPECT_FALSE(flagWasSet(set_, "n"));
  EXPECT_TRUE(set_.Set("n", "5"));
  EXPECT_TRUE(flagWasSet(set_, "n"));
  EXPECT_EQ(n_, 5);
  // The default text is the one of registration time.
  EXPECT_EQ(set_.Lookup("n")->def_value, "7");
  EXPECT_EQ(set_.Lookup("l")->def_value, "x,y");
  EXPECT_EQ(set_.Lookup("preset")->def_value, "");
}

// The names are registered out of order on purpose. B (0x42) sorts before a (0x61), a sorts before
// a-x because it is its prefix, and the name starting with byte 0xC3 must come last, which holds
// only if bytes compare as unsigned.
TEST(OptionSetOrderTest, VisitsInByteOrderOfNames) {
  OptionSet set("order");
  std::string a, b, c, d, e;
  set.StringVar(&a, "b", "", "");
  set.StringVar(&b, "\xc3\xa9", "", "");
  set.StringVar(&c, "a-x", "", "");
  set.StringVar(&d, "B", "", "");
  set.StringVar(&e, "a", "", "");
  std::vector<std::string> all;
  set.forEachOption([&](const Option& o) { all.push_back(o.name); });
  EXPECT_EQ(all, (std::vector<std::string>{"B", "a", "a-x", "b", "\xc3\xa9"}));

  // Marked in the reverse of the expected order, so a visit in order of setting would fail the
  // check.
  ASSERT_TRUE(set.Set("\xc3\xa9", "1"));
  ASSERT_TRUE(set.Set("B", "1"));
  std::vector<std::string> marked;
  set.forEachSet([&](const Option& o) { marked.push_back(o.name); });
  EXPECT_EQ(marked, (std::vector<std::string>{"B", "\xc3\xa9"}));
}

// A snapshot covers the marks, the parsed state and the positional arguments, but not the storage.
// Code that rolls back with it must expect values written in between to stay.
TEST_F(OptionSetTest, RestoringASnapshotDropsLaterMarksButKeepsValues) {
  ASSERT_TRUE(set_.Set("s", "one"));
  const OptionSet::State before = set_.snapshot();
  // Changes all that restore has to undo: n gains a mark, rest becomes a positional argument and
  // the set counts as parsed.
  ASSERT_TRUE(set_.parseArgs({"-n", "3", "rest"}));
  EXPECT_EQ(marked(), (std::vector<std::string>{"n", "s"}));
  EXPECT_TRUE(set_.Parsed());

  set_.restore(before);
  EXPECT_EQ(marked(), (std::vector<std::string>{"s"}));
  EXPECT_FALSE(set_.Parsed());
  EXPECT_TRUE(set_.Args().empty());
  EXPECT_EQ(n_, 3);
}

TEST_F(OptionSetTest, CommandLineSyntax) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string error;                // empty when the parse succeeds
    std::vector<std::string> marked;  // names carrying a mark afterwards
    std::vector<std::string> rest;    // positional arguments left
  };
  // A switch takes a value only after an equals sign, so in "-b false" the word false is
  // positional and ends the options. Words with bad syntax stay among the remaining arguments, but
  // an unknown or rejected option is consumed: after "-s kept -nope -b" only -b is left. Messages
  // name the option with a single dash however it was typed.
  const std::vector<Case> cases = {
      {"switch alone is true", {"-b"}, "", {"b"}, {}},
      {"two dashes and a value", {"--b=false"}, "", {"b"}, {}},
      {"switch never takes the next argument", {"-b", "false"}, "", {"b"}, {"false"}},
      {"value may look like an option", {"-s", "-b"}, "", {"s"}, {}},
      {"value after the first equals sign", {"-s=a=b"}, "", {"s"}, {}},
      {"empty value", {"--s="}, "", {"s"}, {}},
      {"double dash ends options and is dropped", {"--", "-b"}, "", {}, {"-b"}},
      {"single dash is positional", {"-", "-b"}, "", {}, {"-", "-b"}},
      {"positional ends options", {"x", "-b"}, "", {}, {"x", "-b"}},
      {"last assignment stands", {"-n", "1", "--n=2"}, "", {"n"}, {}},
      {"three dashes", {"---b"}, "bad flag syntax: ---b", {}, {"---b"}},
      {"equals first", {"-=x"}, "bad flag syntax: -=x", {}, {"-=x"}},
      {"two dashes then equals", {"--=x"}, "bad flag syntax: --=x", {}, {"--=x"}},
      {"unknown option", {"-nope"}, "flag provided but not defined: -nope", {}, {}},
      {"unknown option with value", {"--nope=1"}, "flag provided but not defined: -nope", {}, {}},
      {"bad boolean", {"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)", {}, {}},
      {"empty boolean", {"-b="}, R"(invalid boolean value "" for -b: parse error)", {}, {}},
      {"missing value", {"-s"}, "flag needs an argument: -s", {}, {}},
      {"rejected integer", {"-n", "x"}, R"(invalid value "x" for flag -n: parse error)", {}, {}},
      {"quoted value", {"-n=a\"b\n"}, R"(invalid value "a\"b\n" for flag -n: parse error)", {}, {}},
      {"integer out of range",
       {"-u=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -u: value out of range)",
       {},
       {}},
      {"empty list", {"-l", ",,"}, R"(invalid value ",," for flag -l: empty list)", {}, {}},
      {"bad bundle choice",
       {"-preset", "slow"},
       R"(invalid value "slow" for flag -preset: invalid bundle value slow)",
       {},
       {}},
      {"stops at the first error, keeping what came before",
       {"-s", "kept", "-nope", "-b"},
       "flag provided but not defined: -nope",
       {"s"},
       {"-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllKinds fresh;
    Status st = fresh.set_.parseArgs(c.args);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(fresh.marked(), c.marked);
    EXPECT_EQ(fresh.set_.Args(), c.rest);
  }
}

// Covers what the syntax table does not, the values themselves. The text 010 is octal and gives 8,
// -s takes -x as its value although it looks like an option, and "a,,b ," drops the empty pieces
// but keeps the blank after b.
TEST_F(OptionSetTest, CommandLineValuesLandInStorage) {
  ASSERT_TRUE(set_.parseArgs({"-b=false", "--s", "-x", "-n=0x10", "-u", "010", "-l", "a,,b ,"}));
  EXPECT_FALSE(b_);
  EXPECT_EQ(s_, "-x");
  EXPECT_EQ(n_, 16);
  EXPECT_EQ(u_, 8u);
  EXPECT_EQ(l_, (StringSlice{"a", "b "}));
}

TEST(OptionStringSliceTest, KeepsNonEmptyPiecesAsTheyStand) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Only pieces of length zero are dropped. Blanks are not trimmed, so a single blank is a valid
  // one-item list.
  const std::vector<Case> cases = {
      {"a,b", {"a", "b"}},
      {",a,,b,", {"a", "b"}},
      {" a , b", {" a ", " b"}},
      {" ", {" "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringSlice l;
    ASSERT_TRUE(l.Set(c.text));
    EXPECT_EQ(l.items(), c.want);
  }
  // Starts non-empty to show that a rejected text clears the old items instead of keeping them,
  // unlike a bundle, which keeps its previous choice.
  StringSlice l{"old"};
  Status st = l.Set(",,,");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "empty list");
  EXPECT_TRUE(l.empty());
  EXPECT_EQ((StringSlice{"a", "b"}).String(), "a,b");
}

TEST(OptionBundleTest, ExpandsTheSelectedChoice) {
  // Each setting splits at its first equals sign, so x=a=b gives x the value a=b. A bare name such
  // as verbose means true, empty= gives an empty text, and of two settings for cache the later
  // one, off, stands.
  bundle b({{"fast", {"cache=on", "verbose", "x=a=b", "cache=off", "empty="}}, {"none", {}}});
  EXPECT_FALSE(b.isSet());
  EXPECT_TRUE(b.get().empty());

  ASSERT_TRUE(b.Set("fast"));
  EXPECT_TRUE(b.isSet());
  EXPECT_EQ(b.String(), "fast");
  const std::map<std::string, std::string> want = {
      {"cache", "off"}, {"verbose", "true"}, {"x", "a=b"}, {"empty", ""}};
  EXPECT_EQ(b.get(), want);

  // A failed Set must leave the earlier choice in force, so the text is still fast afterwards.
  Status st = b.Set("slow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid bundle value slow");
  EXPECT_EQ(b.String(), "fast");

  // A choice with no settings is valid. Its empty expansion replaces the one from fast instead of
  // adding to it.
  ASSERT_TRUE(b.Set("none"));
  EXPECT_TRUE(b.get().empty());
}

}  // namespace
}  // namespace qb::config
