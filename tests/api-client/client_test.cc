// The API client against the stand-in API on loopback: the bytes and headers of every resource,
// read-only muting, status and redirect errors, answers read or warned about, the time limit and
// the traffic counters.

#include "api-client/client.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "log/log.h"
#include "support/api_standin.h"
#include "support/gzip.h"
#include "support/memory_sink.h"
#include "xnet/http.h"
#include "xnet/tls.h"

namespace qb::api {
namespace {

using core::runtime::BlockOn;
using nlohmann::json;
using qb::testing::ApiStandin;
using qb::testing::RecordedHeader;
using namespace std::chrono_literals;

// Keeps what the client warns about.
class RecordingLogger final : public Logger {
 public:
  void Warnf(std::string_view format, std::span<const core::format::Arg> args) override {
    lines.push_back(core::format::VFormat(format, args.data(), args.size()));
  }
  std::vector<std::string> lines;
};

// A stand-in with the given rules, a transport that trusts its certificate, and a fresh client
// in a registry of the test's own.
class ApiClientTest : public ::testing::Test {
 protected:
  void start(std::string rules = "[]", std::string config = "") {
    ApiStandin::Options standin;
    standin.rules = std::move(rules);
    standin.config = std::move(config);
    standin_ = std::make_unique<ApiStandin>(standin);
    ASSERT_TRUE(standin_->Up()) << standin_->Output();
    xnet::http::TransportOptions options;
    options.tls = *xnet::TlsConfig::Make(xnet::TlsOptions{standin_->CertPem()});
    options.log_cancellations = true;
    xnet::http::SetDefaultTransport(std::make_shared<xnet::http::logTransport>(options));
    SetBaseURI(standin_->BaseUri() + "/api");
    client_ = NewClient("tok-123", registry_);
    logger_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    xnet::http::SetDefaultTransport(std::make_shared<xnet::http::logTransport>());
  }

  std::string agentPath(const std::string& rest) {
    return "/api/v2/hosts/42/agents/qb-docdb-query" + rest;
  }

  ClientRegistry registry_;
  std::unique_ptr<ApiStandin> standin_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<RecordingLogger> logger_;
};

TEST_F(ApiClientTest, SendsEveryResourceWithItsBytesAndHeaders) {
  start("[]", R"({"log-level":"6","dry-run":"true"})");
  AgentStatus status{1234, "1.8.283", 10, "abc", 20, {}};
  CallResult checkin = BlockOn(client_->Agents.CheckIn(42, "qb-docdb-query", status));
  ASSERT_TRUE(checkin.ok()) << checkin.error->message();
  EXPECT_EQ(checkin.response->StatusCode, 200);
  EXPECT_EQ(checkin.response->Status, "200 OK");

  AgentsService::Config config = BlockOn(client_->Agents.GetConfig(42, "qb-docdb-query"));
  ASSERT_TRUE(config.call.ok()) << config.call.error->message();
  EXPECT_EQ(config.values,
            (std::map<std::string, std::string>{{"dry-run", "true"}, {"log-level", "6"}}));

  ConfigData data;
  data.Elems["api-token"] = ConfigElem{"tok-123", "cmdline", true};
  data.Elems["host-id"] = ConfigElem{"42", "cmdline", false};
  CallResult report = BlockOn(client_->Agents.ReportConfig(42, "qb-docdb-query", data));
  ASSERT_TRUE(report.ok()) << report.error->message();
  EXPECT_EQ(data.Elems["api-token"].Value, "tok-123");

  CallResult profile = BlockOn(
      client_->Agents.SendProfile(42, "qb-docdb-query", "cpu", std::string("\x01\x02\x03", 3)));
  ASSERT_TRUE(profile.ok()) << profile.error->message();

  Event event;
  event.Start = 5;
  event.UUID = "id";
  event.Host = 42;
  event.Type = "Agent Startup";
  event.Message = "<started>";
  CallResult created = BlockOn(client_->Events.Create(&event));
  ASSERT_TRUE(created.ok()) << created.error->message();
  EXPECT_EQ(event.Group, "system");

  std::vector<json> got = standin_->Requests();
  ASSERT_EQ(got.size(), 5u);
  struct Expected {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Expected> expected = {
      {"POST", agentPath("/checkin"),
       R"({"pid":1234,"version":"1.8.283","started":10,"sha":"abc","ts":20,"tasks":[]})"},
      {"GET", agentPath("/config"), "{}"},
      {"PUT", agentPath("/config/current?version=1"),
       R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
       R"("host-id":{"value":"42","source":"cmdline"}}})"},
      {"POST", agentPath("/profiles/cpu"), "\"AQID\""},
      {"POST", "/api/v2/events",
       R"({"start":5,"uuid":"id","host":42,"type":"Agent Startup","group":"system",)"
       R"("metric":"","duration":0,"level":"","score":0,"digest":"0",)"
       R"("message":"\u003cstarted\u003e","meta":""})"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(got[i]["method"], expected[i].method);
    EXPECT_EQ(got[i]["target"], expected[i].target);
    EXPECT_EQ(got[i]["body"], expected[i].body);
    EXPECT_EQ(got[i]["content_encoding"], "gzip");
    // The body went compressed: what was counted is what was sent.
    EXPECT_EQ(got[i]["raw_length"], qb::testing::Gzipped(expected[i].body).size());
  }
  // Every header, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : got[0]["headers"]) {
    headers.emplace_back(h[0], h[1]);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "localhost:" + std::to_string(standin_->Port())},
      {"Accept", "application/json"},
      {"Authorization", "Bearer tok-123"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"User-Agent", "quorbit-api-client/v0.2.4"},
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
      {"Accept-Encoding", "gzip"},
      {"Content-Length", std::to_string(got[0]["raw_length"].get<size_t>())},
  };
  EXPECT_EQ(headers, want);

  // One connection served all five: the transport keeps it alive between calls.
  EXPECT_EQ(got[0]["remote"], got[4]["remote"]);
}

TEST_F(ApiClientTest, ReadOnlyModeMutesEveryWrite) {
  start();
  client_->SetReadOnly(true);
  Event event;
  struct Case {
    std::string name;
    std::function<CallResult()> call;
  };
  const std::vector<Case> cases = {
      {"check-in", [&] { return BlockOn(client_->Agents.CheckIn(42, "a", AgentStatus{})); }},
      {"report", [&] { return BlockOn(client_->Agents.ReportConfig(42, "a", ConfigData{})); }},
      {"profile", [&] { return BlockOn(client_->Agents.SendProfile(42, "a", "cpu", "x")); }},
      {"event", [&] { return BlockOn(client_->Events.Create(&event)); }},
      {"lower-case get", [&] { return BlockOn(client_->makeRequest("get", "/x", {}, nullptr)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = c.call();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->StatusCode, 200);
    EXPECT_EQ(r.response->Status, "200 OK");
    EXPECT_TRUE(r.response->Header.empty());
  }
  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_TRUE(standin_->Requests().empty());

  // Reading is not writing: the configuration fetch goes out.
  AgentsService::Config config = BlockOn(client_->Agents.GetConfig(42, "a"));
  EXPECT_TRUE(config.call.ok());
  EXPECT_EQ(client_->GetStats().requests, 1u);
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

TEST_F(ApiClientTest, ReportsStatusesRedirectsAndAnswers) {
  start(R"([
    {"path": "/v2/fail", "status": 500, "body": "it broke"},
    {"path": "/v2/moved", "redirect": "/api/v2/elsewhere"},
    {"path": "/v2/created", "status": 201},
    {"path": "/v2/chatty", "body": "ok\n"},
    {"path": "/v2/chatty-gzip", "body": "\u0001binary\u00ff", "gzip": true},
    {"path": "/v2/hosts/1/agents/a/config", "body": "{\"a\":1}"},
    {"path": "/v2/hosts/2/agents/a/config", "body": "not json"},
    {"path": "/v2/hosts/3/agents/a/config", "body_json": {"a": "1"}, "gzip": true},
    {"path": "/v2/hosts/4/agents/a/config", "status": 503, "body_json": {"a": "1"}}
  ])");
  client_->SetLog(logger_);
  auto texts = [](std::string_view) { return Ok(); };
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool with_result;
    int status;  // 0: no answer
    std::string error;
    std::vector<std::string> warnings;
  };
  const std::string body_size = std::to_string(qb::testing::Gzipped("{}").size());
  const std::vector<Case> cases = {
      {"error status",
       "POST",
       "/fail",
       false,
       500,
       "HTTP Status Code: 500 Internal Server Error [sending " + body_size + " bytes]",
       {}},
      {"redirect",
       "POST",
       "/moved",
       false,
       302,
       "POST " + standin_->BaseUri() +
           "/api/v2/elsewhere: api-client does not follow HTTP redirects",
       {}},
      {"empty answer with a result", "POST", "/created", true, 201, "", {}},
      {"unexpected payload",
       "POST",
       "/chatty",
       false,
       200,
       "",
       {"POST /chatty unexpected payload[3] \"ok.\""}},
      {"unexpected binary payload, inflated",
       "POST",
       "/chatty-gzip",
       false,
       200,
       "",
       {"POST /chatty-gzip unexpected payload[9] \".binary..\""}},
      {"no such resource",
       "POST",
       "/none",
       false,
       404,
       "HTTP Status Code: 404 Not Found [sending " + body_size + " bytes]",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->lines.clear();
    CallResult r = BlockOn(client_->makeRequest(c.method, c.path, std::string("{}"),
                                                c.with_result ? ResultReader(texts) : nullptr));
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(r.response->StatusCode, c.status);
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    EXPECT_EQ(logger_->lines, c.warnings);
  }
  // Nothing was followed: the redirect target never saw a request.
  for (const json& req : standin_->Requests()) {
    EXPECT_NE(req["path"], "/api/v2/elsewhere");
  }

  AgentsService::Config got = BlockOn(client_->Agents.GetConfig(1, "a"));
  ASSERT_TRUE(got.call.error);
  EXPECT_EQ(got.call.error->message(), "json: member \"a\" is a number, not a string");
  got = BlockOn(client_->Agents.GetConfig(2, "a"));
  ASSERT_TRUE(got.call.error);
  EXPECT_EQ(got.call.error->message().rfind("json: ", 0), 0u);
  got = BlockOn(client_->Agents.GetConfig(3, "a"));
  ASSERT_TRUE(got.call.ok()) << got.call.error->message();
  EXPECT_EQ(got.values, (std::map<std::string, std::string>{{"a", "1"}}));
  got = BlockOn(client_->Agents.GetConfig(4, "a"));
  ASSERT_TRUE(got.call.error);
  EXPECT_EQ(got.call.error->message(),
            "HTTP Status Code: 503 Service Unavailable [sending " + body_size + " bytes]");
  EXPECT_TRUE(logger_->lines.empty());
}

TEST_F(ApiClientTest, AbandonsAnExchangeAtItsTimeLimit) {
  start(R"([{"path": "/v2/events", "hang": true},
            {"path": "/v2/hosts/1/agents/a/config", "endless_body": true, "body": "{\"a\""}])");
  auto sink = std::make_shared<qb::testing::MemorySink>();
  auto saved = log::Writer();
  log::SetWriter(std::make_shared<log::LineWriter>(sink, 0));
  client_->SetTimeoutForTest(300ms);

  Event event;
  auto start_time = std::chrono::steady_clock::now();
  CallResult r = BlockOn(client_->Events.Create(&event));
  auto took = std::chrono::steady_clock::now() - start_time;
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  // The limit is the API client's alone and fires the request's cancel signal: the caller sees
  // the cancel, never the HTTP client's own time-out wording.
  EXPECT_EQ(r.error->message(),
            "POST " + standin_->BaseUri() + "/api/v2/events: http: request canceled");
  EXPECT_EQ(r.error->kind(), ErrorKind::kCancelled);
  EXPECT_LT(took, 10s);
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] pid["), std::string::npos);
  EXPECT_NE(lines[0].find("] Cancelling request with uri \"/api/v2/events\"\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("] Request with uri \"/api/v2/events\" successfully cancelled after "),
            std::string::npos)
      << lines[1];

  // A body that never ends is cut the same way.
  AgentsService::Config got = BlockOn(client_->Agents.GetConfig(1, "a"));
  ASSERT_TRUE(got.call.error);
  EXPECT_FALSE(got.call.response);
  EXPECT_EQ(
      got.call.error->message(),
      "GET " + standin_->BaseUri() + "/api/v2/hosts/1/agents/a/config: http: request canceled");
  EXPECT_EQ(got.call.error->kind(), ErrorKind::kCancelled);
  log::SetWriter(saved);
  // Both were counted, with the size of what was sent.
  EXPECT_EQ(client_->GetStats().requests, 2u);
}

TEST_F(ApiClientTest, CountsTrafficPerKey) {
  start();
  AgentStatus status;
  ASSERT_TRUE(BlockOn(client_->Agents.CheckIn(7, "x", status)).ok());
  Event event;
  ASSERT_TRUE(BlockOn(client_->Events.Create(&event)).ok());
  ASSERT_TRUE(BlockOn(client_->Events.Create(&event)).ok());
  CallResult root = BlockOn(client_->makeRequest("POST", "/", std::string("{}"), nullptr));
  EXPECT_TRUE(root.error);  // 404, still counted
  CallResult no_body = BlockOn(client_->makeRequest("GET", "/events", std::nullopt, nullptr));

  std::vector<json> got = standin_->Requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(RecordedHeader(got[4], "Content-Encoding"), "");
  Client::Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 5u);
  uint64_t hosts = got[0]["raw_length"];
  uint64_t events = got[1]["raw_length"].get<uint64_t>() + got[2]["raw_length"].get<uint64_t>();
  uint64_t root_bytes = got[3]["raw_length"];
  EXPECT_EQ(s.bytes_by_key, (std::map<std::string, uint64_t>{
                                {"hosts", hosts}, {"events", events}, {"_", root_bytes}}));
  EXPECT_EQ(s.bytes, hosts + events + root_bytes);

  // A request that cannot even connect is counted with its body.
  ClientRegistry other;
  SetBaseURI("https://127.0.0.1:1/api");
  std::shared_ptr<Client> unreachable = NewClient("t", other);
  CallResult failed = BlockOn(unreachable->Events.Create(&event));
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(failed.response);
  EXPECT_EQ(unreachable->GetStats().requests, 1u);
  EXPECT_GT(unreachable->GetStats().bytes_by_key["events"], 0u);
  // The registry sums its clients, and a reader that reuses its Stats gets the same totals
  // every time, not a running sum of them.
  other.Add(client_);
  EXPECT_EQ(other.GetStats().requests, 6u);
  Client::Stats reused;
  other.ReadStats(reused);
  other.ReadStats(reused);
  EXPECT_EQ(reused.requests, 6u);
  EXPECT_EQ(reused.bytes, other.GetStats().bytes);
  EXPECT_EQ(reused.bytes_by_key, other.GetStats().bytes_by_key);

  // A payload the writer refuses is neither sent nor counted, nor is a request that cannot be
  // made.
  event.Duration = std::nan("");
  CallResult refused = BlockOn(unreachable->Events.Create(&event));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "json: unsupported value: NaN");
  CallResult unsendable =
      BlockOn(unreachable->makeRequest("GE T", "/events", std::string("{}"), nullptr));
  ASSERT_TRUE(unsendable.error);
  EXPECT_EQ(unsendable.error->message(), "net/http: invalid method \"GE T\"");
  EXPECT_FALSE(unsendable.response);
  EXPECT_EQ(unreachable->GetStats().requests, 1u);
}

// Every resource's path is appended to the endpoint: one ending in a query or a fragment would
// swallow them all, and is refused before any request.
TEST(BaseUriTest, RefusesEndpointsThatWouldSwallowResourcePaths) {
  struct Case {
    std::string uri;
    std::string error;  // empty when usable
  };
  const std::vector<Case> cases = {
      {"https://api.example/api", ""},
      {"https://api.example", ""},
      {"http://[::1]:8080/a/b", ""},
      // Not a URL at all: each request reports it as it reports any other.
      {"not a url", ""},
      {"https://api.example/api?x=1",
       "\"https://api.example/api?x=1\": a query would swallow the path of every request"},
      {"https://api.example/api?",
       "\"https://api.example/api?\": a query would swallow the path of every request"},
      {"https://api.example/api#frag",
       "\"https://api.example/api#frag\": a fragment would swallow the path of every request"},
      {"https://u:pw@api.example/api#",
       "\"https://api.example/api#\": a fragment would swallow the path of every request"},
      // What reads as a path is the rest of a password that holds "/".
      {"https://u:1/Xv77@api.example/api",
       "\"https://api.example/api\": userinfo holding an unescaped \"/\", \"?\" or \"#\" (write "
       "them as %2F, %3F and %23)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Status usable = CheckBaseURI(c.uri);
    EXPECT_EQ(usable ? "" : usable.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qb::api
