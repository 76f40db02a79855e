#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace qb::config {
namespace {

using testing::FakeParameterStore;
using testing::Harness;
using testing::TempDir;

class ConfigFileTest : public ::testing::Test {
 protected:
  ConfigFileTest() {
    h_.cfg.Init();
    OptionSet& o = h_.cfg.Options();
    o.StringVar(&text_, "text", "", "a text");
    o.StringSliceVar(&list_, "list", {"d"}, "a list");
    o.Uint64Var(&host_id_, "host-id", 0, "an unsigned integer");
    o.IntVar(&log_level_, "log-level", 4, "an integer");
    o.BoolVar(&flag_, "flag", false, "a switch");
  }

  Harness h_;
  TempDir dir_;
  std::string text_;
  StringSlice list_;
  uint64_t host_id_ = 0;
  int64_t log_level_ = 0;
  bool flag_ = false;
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
    Harness h;
    h.cfg.Init();
    std::string text;
    h.cfg.Options().StringVar(&text, "text", "", "");
    ASSERT_TRUE(h.cfg.readJsonBuffer(R"({"text": )" + c.json + "}"));
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(h.cfg.sources().at("text"), "cfgfile");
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
    Harness h;
    h.cfg.Init();
    std::string text;
    StringSlice list;
    uint64_t host_id = 0;
    int64_t log_level = 0;
    bool flag = false;
    h.cfg.Options().StringVar(&text, "text", "", "");
    h.cfg.Options().StringSliceVar(&list, "list", {}, "");
    h.cfg.Options().Uint64Var(&host_id, "host-id", 0, "");
    h.cfg.Options().IntVar(&log_level, "log-level", 0, "");
    h.cfg.Options().BoolVar(&flag, "flag", false, "");
    Status st = h.cfg.readJsonBuffer(c.json);
    EXPECT_EQ(st.has_value(), c.error.empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(ConfigFileTest, ListOptionTakesAnArrayAsOneElement) {
  ASSERT_TRUE(h_.cfg.readJsonBuffer(R"({"list": ["a", "b"], "host-id": "1234567"})"));
  EXPECT_EQ(list_, (StringSlice{"[a b]"}));
  EXPECT_EQ(host_id_, 1234567u);
}

TEST_F(ConfigFileTest, SkipsMarkedOptions) {
  ASSERT_TRUE(h_.cfg.Options().Set("text", "from above"));
  ASSERT_TRUE(h_.cfg.readJsonBuffer(R"({"text": "from file", "log-level": 6})"));
  EXPECT_EQ(text_, "from above");
  EXPECT_FALSE(h_.cfg.sources().contains("text"));
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(h_.cfg.sources().at("log-level"), "cfgfile");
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
    Status st = h_.cfg.readJsonBuffer(text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("json: ")) << st.error().message();
  }
  EXPECT_EQ(h_.cfg.readJsonBuffer("[1]").error().message(),
            "json: cannot unmarshal array into an object of options");
  // A file holding null has no members, which is no error.
  EXPECT_TRUE(h_.cfg.readJsonBuffer(" null "));
}

TEST_F(ConfigFileTest, DeepNestingUpToTheLimit) {
  // The object itself is the first level.
  const size_t depth = 9999;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_TRUE(h_.cfg.readJsonBuffer(R"({"text": )" + nested + "}"));
  EXPECT_EQ(text_, nested);
  Status st = h_.cfg.readJsonBuffer(R"({"text": [)" + nested + "]}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: exceeded max depth");
}

TEST_F(ConfigFileTest, MissingFileIsAnErrorOnlyWhenNamedByTheUser) {
  const std::string missing = dir_ / "missing.conf";
  const std::string present = dir_.Write("present.conf", R"({"text": "read"})");
  EXPECT_TRUE(h_.cfg.readFile(missing));
  ASSERT_TRUE(h_.cfg.readFile(present));
  EXPECT_EQ(text_, "read");

  ASSERT_TRUE(h_.cfg.Options().Set("config-file", missing + "," + present));
  Status st = h_.cfg.readFile(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");
}

TEST_F(ConfigFileTest, UnreadableOrEmptyFiles) {
  // A directory opens but cannot be read: it contributes nothing.
  ASSERT_TRUE(h_.cfg.Options().Set("config-file", "x"));
  EXPECT_TRUE(h_.cfg.readFile(dir_ / ""));
  Status st = h_.cfg.readFile(dir_.Write("empty.conf", ""));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("json: parse error")) << st.error().message();
}

class ConfigParameterStoreTest : public ::testing::Test {
 protected:
  using Store = FakeParameterStore;

  ConfigParameterStoreTest() { h_.cfg.Init(); }

  Status Read(std::string_view paths) { return h_.cfg.readParameterStore(paths, &values_); }

  Harness h_;
  std::map<std::string, std::string> values_;
};

TEST_F(ConfigParameterStoreTest, PagesThroughEachPathFirstPathWins) {
  h_.store.Script("/a/", "", Store::Page({Store::Param("/a/x", "ax1")}, "t1"));
  h_.store.Script("/a/", "t1",
                  Store::Page({Store::Param("/a/y", "ay"), Store::Param("/a/x", "ax2")}, ""));
  h_.store.Script("/b/", "", Store::Page({Store::Param("/b/x", "bx"), Store::Param("/b/z", "bz")}));
  ASSERT_TRUE(Read("/a,/b/"));
  const std::map<std::string, std::string> want = {{"x", "ax1"}, {"y", "ay"}, {"z", "bz"}};
  EXPECT_EQ(values_, want);

  ASSERT_EQ(h_.store.requests.size(), 3u);
  EXPECT_EQ(h_.store.requests[0].path, "/a/");
  EXPECT_TRUE(h_.store.requests[0].with_decryption);
  EXPECT_FALSE(h_.store.requests[0].recursive);
  EXPECT_EQ(h_.store.requests[0].next_token, std::nullopt);
  EXPECT_EQ(h_.store.requests[1].next_token, "t1");
  EXPECT_EQ(h_.store.requests[2].path, "/b/");
}

TEST_F(ConfigParameterStoreTest, NamesAndEntriesThatGiveNoOption) {
  h_.store.Script("/a/", "",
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
  h_.store.Script("/a/", "", Store::Page({Store::Param("/a/x", "1")}, "t1"));
  h_.store.Script("/a/", "t1", Store::Page({Store::Param("/a/y", "2")}, "t1"));
  ASSERT_TRUE(Read("/a"));
  EXPECT_EQ(h_.store.requests.size(), 2u);
  EXPECT_EQ(values_.size(), 2u);
}

TEST_F(ConfigParameterStoreTest, FailuresKeepWhatWasRead) {
  h_.store.Script("/a/", "", Store::Page({Store::Param("/a/x", "1")}));
  h_.store.Script("/b/", "", Fail("AccessDeniedException: not allowed"));
  Status st = Read("/a,/b,/c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AccessDeniedException: not allowed");
  EXPECT_EQ(values_, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(h_.store.requests.size(), 2u);

  values_.clear();
  h_.store.Script("/b/", "", std::optional<GetParametersByPathOutput>());
  st = Read("/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
}

TEST_F(ConfigParameterStoreTest, EmptyListReadsNothing) {
  ASSERT_TRUE(Read(""));
  EXPECT_TRUE(h_.store.requests.empty());
  EXPECT_EQ(h_.store.clients_made, 0);
}

}  // namespace
}  // namespace qb::config
