#include "api-client/payloads.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "api-client/json.h"

namespace qb::api {
namespace {

TEST(ApiPayloadsTest, EventIsWrittenInItsOneForm) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "u-1";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Metric = "agents.x";
  e.Level = "info";
  e.Digest = 18446744073709551615u;
  e.Message = "a <b> & c";
  e.Meta = "{}";
  Result<std::string> json = MarshalEvent(e);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            R"({"start":1700000000,"uuid":"u-1","host":42,"type":"Agent Startup",)"
            R"("group":"system","metric":"agents.x","duration":0,"level":"info","score":0,)"
            R"("digest":"18446744073709551615","message":"a \u003cb\u003e \u0026 c","meta":"{}"})");

  e.Category = "c";
  e.Action = "act";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  e.Duration = 1.5;
  e.Score = -2;
  e.Digest = 0;
  json = MarshalEvent(e);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"start":1700000000,"uuid":"u-1","host":42,"type":"Agent Startup",)"
            R"("category":"c","group":"system","metric":"agents.x","duration":1.5,"level":"info",)"
            R"("score":-2,"digest":"0","message":"a \u003cb\u003e \u0026 c","meta":"{}",)"
            R"("action":"act","alert":3,"internal":true,"resolved":true})");
}

TEST(ApiPayloadsTest, FloatsTakeTheShortestForm) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.value));
    EXPECT_EQ(out, c.text);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Status st = AppendFloat(out, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
  Event e;
  e.Score = std::nan("");
  EXPECT_FALSE(MarshalEvent(e));
}

TEST(ApiPayloadsTest, StatusConfigAndProfileForms) {
  AgentStatus s;
  s.Pid = 1234;
  s.Version = "1.8.283";
  s.Started = 10;
  s.Sha = "abc";
  s.Ts = 20;
  EXPECT_EQ(MarshalAgentStatus(s),
            R"({"pid":1234,"version":"1.8.283","started":10,"sha":"abc","ts":20,"tasks":[]})");
  s.Tasks.push_back({"SendEvents", "Started", "", core::ts::Ts(19)});
  s.Tasks.push_back({"GetApiTraffic", "Warn", "x>y", core::ts::Ts(20)});
  EXPECT_EQ(MarshalAgentStatus(s),
            R"({"pid":1234,"version":"1.8.283","started":10,"sha":"abc","ts":20,"tasks":[)"
            R"({"name":"SendEvents","status":"Started","event":"","ts":19},)"
            R"({"name":"GetApiTraffic","status":"Warn","event":"x\u003ey","ts":20}]})");

  ConfigData d;
  d.Elems["b"] = ConfigElem{"v", "", false};
  d.Elems["a"] = ConfigElem{std::nullopt, "cmdline", true};
  d.Elems["c\n"] = ConfigElem{"", "api", false};
  EXPECT_EQ(MarshalConfigData(d),
            R"({"Elems":{"a":{"value":null,"source":"cmdline","sensitive":true},)"
            R"("b":{"value":"v"},"c\n":{"value":"","source":"api"}}})");
  EXPECT_EQ(MarshalConfigData(ConfigData{}), R"({"Elems":{}})");

  EXPECT_EQ(MarshalProfile(std::string("\x01\x02\x03", 3)), "\"AQID\"");
  EXPECT_EQ(MarshalProfile("ab"), "\"YWI=\"");
  EXPECT_EQ(MarshalProfile("a"), "\"YQ==\"");
  EXPECT_EQ(MarshalProfile(""), "\"\"");
}

TEST(ApiPayloadsTest, ReportedConfigurationKeepsSecretsOut) {
  ConfigData d;
  d.Elems["secret-a"] = ConfigElem{"hunter2", "cmdline", false};
  d.Elems["secret-b"] = ConfigElem{"", "cmdline", false};
  d.Elems["secret-c"] = ConfigElem{std::nullopt, "", false};
  d.Elems["plain"] = ConfigElem{"value", "environ", false};
  d.Elems["api-token"] = ConfigElem{"tok", "cmdline", true};
  d.Elems["proxy-uri"] = ConfigElem{"http://u:p%40ss@proxy:3128", "cmdline", false};
  d.Elems["api-uri"] = ConfigElem{"https://u:pw/x@api.example/api", "cmdline", false};
  ConfigData before = d;
  ConfigData masked = MaskConfigData(d);
  EXPECT_EQ(masked.Elems["secret-a"].Value, "secret");
  EXPECT_EQ(masked.Elems["secret-b"].Value, "");
  EXPECT_EQ(masked.Elems["secret-c"].Value, std::nullopt);
  EXPECT_EQ(masked.Elems["plain"].Value, "value");
  EXPECT_EQ(masked.Elems["api-token"].Value, "secret");
  EXPECT_TRUE(masked.Elems["api-token"].Sensitive);
  EXPECT_EQ(masked.Elems["proxy-uri"].Value, "http://secret@proxy:3128");
  EXPECT_EQ(masked.Elems["api-uri"].Value, "https://secret@api.example/api");
  EXPECT_EQ(MarshalConfigData(d), MarshalConfigData(before));
}

TEST(ApiPayloadsTest, ReadsTheConfigAnswerAsTexts) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // empty: read
    size_t members;
  };
  const std::vector<Case> cases = {
      {"texts", R"({"a":"1","b":"x"})", "", 2},
      {"later duplicate wins", R"({"a":"1","a":"2"})", "", 1},
      {"one value, then anything", "{\"a\":\"1\"}\n{garbage", "", 1},
      {"number member", R"({"a":1})", "json: member \"a\" is a number, not a string", 0},
      {"nested object", R"({"a":{}})", "json: member \"a\" is an object, not a string", 0},
      {"null member", R"({"a":null})", "json: member \"a\" is null, not a string", 0},
      {"array", R"(["a"])", "json: cannot read an array as an object of texts", 0},
      {"not JSON", "<html>", "json: ", 0},
      {"cut short", R"({"a":)", "json: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadStringMap(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_TRUE(*read);
      EXPECT_EQ((*read)->size(), c.members);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
    }
  }
  auto read = ReadStringMap(R"({"a":"1","a":"2"})");
  EXPECT_EQ((**read)["a"], "2");
  read = ReadStringMap(" \n");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST(ApiPayloadsTest, TrafficKeys) {
  struct Case {
    std::string path;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{"/events", "events"},
                                         {"/hosts/7/agents/x/checkin", "hosts"},
                                         {"/", "_"},
                                         {"", "_"},
                                         {"events", "_"},
                                         {"//x", "_"},
                                         {"/e", "e"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TrafficKey(c.path), c.key);
  }
}

}  // namespace
}  // namespace qb::api
