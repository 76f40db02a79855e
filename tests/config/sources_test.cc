#include "config/sources.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"

namespace qb::config {
namespace {

using testing::FakeParameterStore;
using testing::TempDir;

TEST(NormalizeTest, EnvironmentEntriesToOptionNames) {
  struct Case {
    std::string prefix;
    std::vector<std::string> environment;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"QB", {"QB_LOG_MAX_SIZE=10"}, {{"log-max-size", "10"}}},
      {"QB", {"QB_LOG_LEVEL=6"}, {{"log-level", "6"}}},
      {"QB", {"QB_Api_Token=t"}, {{"api-token", "t"}}},
      {"QB", {"QB_X="}, {{"x", ""}}},
      {"QB", {"QB_A=b=c"}, {{"a", "b=c"}}},
      {"QB", {"QBX=1", "qb_x=1", "QB_NOEQUALS", "PATH=/bin"}, {}},
      {"QB", {"QB_A=1", "QB_a=2"}, {{"a", "2"}}},
      {"QB", {"QB_=v"}, {{"", "v"}}},
      {"", {"_A=1", "QB_A=2", "A=3"}, {{"a", "1"}}},
      {"Q_B", {"Q_B_X=1", "QB_X=2"}, {{"x", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + (c.environment.empty() ? "" : c.environment[0]));
    EXPECT_EQ(Normalize(c.prefix, c.environment), c.want);
  }
}

// What the file readers write into: an option of each kind they meet, config-file (whose mark
// decides whether a missing file is an error) and the record of sources.
struct FileTarget {
  FileTarget() {
    set.StringVar(&text, "text", "", "a text");
    set.StringSliceVar(&list, "list", {"d"}, "a list");
    set.Uint64Var(&host_id, "host-id", 0, "an unsigned integer");
    set.IntVar(&log_level, "log-level", 4, "an integer");
    set.BoolVar(&flag, "flag", false, "a switch");
    set.StringVar(&config_file, "config-file", "", "the file list");
  }

  Status ReadJson(std::string_view json) { return readJsonBuffer(json, set, &sources); }
  Status ReadFile(const std::string& path) { return readFile(path, set, &sources); }

  OptionSet set{"qb-test"};
  std::string text;
  StringSlice list;
  uint64_t host_id = 0;
  int64_t log_level = 0;
  bool flag = false;
  std::string config_file;
  std::map<std::string, std::string> sources;
};

class ConfigFileTest : public ::testing::Test {
 protected:
  FileTarget t_;
  TempDir dir_;
};

TEST_F(ConfigFileTest, MemberValuesBecomeTheirDefaultText) {
  struct Case {
    std::string json;  // the value of member "text"
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("a,b")", "a,b"},
      {R"("\u00e9\n")", "\xc3\xa9\n"},
      {"true", "true"},
      {"false", "false"},
      {"2", "2"},
      {"-0", "-0"},
      {"0", "0"},
      {"1.5", "1.5"},
      {"100000", "100000"},
      {"1000000", "1e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456789", "1.23456789e+08"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9007199254740993", "-9.007199254740992e+15"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"(["a", 1, true, null, ["b"]])", "[a 1 true <nil> [b]]"},
      {R"({"b": 1, "a": [1, 2], "c": {"z": null}})", "map[a:[1 2] b:1 c:map[z:<nil>]]"},
      {R"({"k": 1, "k": 2})", "map[k:2]"},
      // Bytes that are not UTF-8 stand for U+FFFD inside strings.
      {"\"a\xff\"", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    FileTarget t;
    ASSERT_TRUE(t.ReadJson(R"({"text": )" + c.json + "}"));
    EXPECT_EQ(t.text, c.want);
    EXPECT_EQ(t.sources.at("text"), "cfgfile");
  }
}

TEST_F(ConfigFileTest, ValueErrorsAndSkippedMembers) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string error;  // empty when the buffer is accepted
  };
  const std::vector<Case> cases = {
      {"integer of a million or more as a number", R"({"host-id": 1234567})", "parse error"},
      {"the same integer as a string", R"({"host-id": "1234567"})", ""},
      {"integer out of range", R"({"host-id": "18446744073709551616"})", "value out of range"},
      {"rejected boolean", R"({"flag": "yes"})", "parse error"},
      {"empty list", R"({"list": ","})", "empty list"},
      {"member naming no option", R"({"nope": 1, "text": "t"})", ""},
      {"last duplicate counts", R"({"log-level": "x", "log-level": "6"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTarget t;
    Status st = t.ReadJson(c.json);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(ConfigFileTest, ListOptionTakesAnArrayAsOneElement) {
  ASSERT_TRUE(t_.ReadJson(R"({"list": ["a", "b"], "host-id": "1234567"})"));
  EXPECT_EQ(t_.list, (StringSlice{"[a b]"}));
  EXPECT_EQ(t_.host_id, 1234567u);
}

TEST_F(ConfigFileTest, SkipsMarkedOptions) {
  ASSERT_TRUE(t_.set.Set("text", "from above"));
  ASSERT_TRUE(t_.ReadJson(R"({"text": "from file", "log-level": 6})"));
  EXPECT_EQ(t_.text, "from above");
  EXPECT_FALSE(t_.sources.contains("text"));
  EXPECT_EQ(t_.log_level, 6);
  EXPECT_EQ(t_.sources.at("log-level"), "cfgfile");
}

TEST_F(ConfigFileTest, RejectsWhatIsNotOneObject) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "[1]",
      R"("text")",
      "1",
      "{",
      R"({"text": "a"} x)",
      R"({"text": 1e400})",
      std::string(10001, '[') + std::string(10001, ']'),
      "{\"text\": \xff}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 20));
    Status st = t_.ReadJson(text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("json: ")) << st.error().message();
  }
  EXPECT_EQ(t_.ReadJson("[1]").error().message(),
            "json: cannot unmarshal array into an object of options");
  // A file holding null has no members, which is no error.
  EXPECT_TRUE(t_.ReadJson(" null "));
}

TEST_F(ConfigFileTest, DeepNestingUpToTheLimit) {
  // The object itself is the first level.
  const size_t depth = 9999;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_TRUE(t_.ReadJson(R"({"text": )" + nested + "}"));
  EXPECT_EQ(t_.text, nested);
  Status st = t_.ReadJson(R"({"text": [)" + nested + "]}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: exceeded max depth");
}

TEST_F(ConfigFileTest, MissingFileIsAnErrorOnlyWhenNamedByTheUser) {
  const std::string missing = dir_ / "missing.conf";
  const std::string present = dir_.Write("present.conf", R"({"text": "read"})");
  EXPECT_TRUE(t_.ReadFile(missing));
  ASSERT_TRUE(t_.ReadFile(present));
  EXPECT_EQ(t_.text, "read");

  ASSERT_TRUE(t_.set.Set("config-file", missing + "," + present));
  Status st = t_.ReadFile(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");
}

TEST_F(ConfigFileTest, UnreadableOrEmptyFiles) {
  // A directory opens but cannot be read: it contributes nothing.
  ASSERT_TRUE(t_.set.Set("config-file", "x"));
  EXPECT_TRUE(t_.ReadFile(dir_ / ""));
  Status st = t_.ReadFile(dir_.Write("empty.conf", ""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("json: parse error")) << st.error().message();
}

class ConfigParameterStoreTest : public ::testing::Test {
 protected:
  using Store = FakeParameterStore;

  ConfigParameterStoreTest() : client_(std::move(store_.Factory()().value())) {}

  Status Read(std::string_view paths) { return readParameterStore(*client_, paths, &values_); }

  Store store_;
  std::unique_ptr<SsmClient> client_;
  std::map<std::string, std::string> values_;
};

TEST_F(ConfigParameterStoreTest, PagesThroughEachPathFirstPathWins) {
  store_.Script("/a/", "", Store::Page({Store::Param("/a/x", "ax1")}, "t1"));
  store_.Script("/a/", "t1",
                Store::Page({Store::Param("/a/y", "ay"), Store::Param("/a/x", "ax2")}, ""));
  store_.Script("/b/", "", Store::Page({Store::Param("/b/x", "bx"), Store::Param("/b/z", "bz")}));
  ASSERT_TRUE(Read("/a,/b/"));
  const std::map<std::string, std::string> want = {{"x", "ax1"}, {"y", "ay"}, {"z", "bz"}};
  EXPECT_EQ(values_, want);

  ASSERT_EQ(store_.requests.size(), 3u);
  EXPECT_EQ(store_.requests[0].path, "/a/");
  EXPECT_TRUE(store_.requests[0].with_decryption);
  EXPECT_FALSE(store_.requests[0].recursive);
  EXPECT_EQ(store_.requests[0].next_token, std::nullopt);
  EXPECT_EQ(store_.requests[1].next_token, "t1");
  EXPECT_EQ(store_.requests[2].path, "/b/");
}

TEST_F(ConfigParameterStoreTest, NamesAndEntriesThatGiveNoOption) {
  store_.Script("/a/", "",
                Store::Page({
                    std::nullopt,                          // absent entry
                    SsmParameter{std::nullopt, "v"},       // absent name
                    Store::Param("/a/", "exactly"),        // not longer than the path
                    Store::Param("/other/name", "whole"),  // outside the path: whole name
                    SsmParameter{"/a/novalue", std::nullopt},
                    Store::Param("/a/api-token", "tok"),
                }));
  ASSERT_TRUE(Read("/a"));
  const std::map<std::string, std::string> want = {
      {"/other/name", "whole"}, {"novalue", ""}, {"api-token", "tok"}};
  EXPECT_EQ(values_, want);
}

TEST_F(ConfigParameterStoreTest, StopsWhenTheTokenComesBackUnchanged) {
  store_.Script("/a/", "", Store::Page({Store::Param("/a/x", "1")}, "t1"));
  store_.Script("/a/", "t1", Store::Page({Store::Param("/a/y", "2")}, "t1"));
  ASSERT_TRUE(Read("/a"));
  EXPECT_EQ(store_.requests.size(), 2u);
  EXPECT_EQ(values_.size(), 2u);
}

TEST_F(ConfigParameterStoreTest, FailuresKeepWhatWasRead) {
  store_.Script("/a/", "", Store::Page({Store::Param("/a/x", "1")}));
  store_.Script("/b/", "", Fail("AccessDeniedException: not allowed"));
  Status st = Read("/a,/b,/c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AccessDeniedException: not allowed");
  EXPECT_EQ(values_, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(store_.requests.size(), 2u);

  values_.clear();
  store_.Script("/b/", "", std::optional<GetParametersByPathOutput>());
  st = Read("/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
}

TEST_F(ConfigParameterStoreTest, EmptyListReadsNothing) {
  ASSERT_TRUE(Read(""));
  EXPECT_TRUE(store_.requests.empty());
}

}  // namespace
}  // namespace qb::config
