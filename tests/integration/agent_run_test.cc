// The agent doing its main job, run as a process against the stand-in API and a real aggregator
// listener on loopback: what reaches the API (configuration fetch and report, the two check-ins
// at start, the start-up and shutdown events, byte for byte), the telemetry of every second, the
// muted and reduced modes, and how it ends on each termination signal, including when a peer
// leaves it hanging.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/telemetry/telemetry.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"
#include "tools/aggr-listen/decode.h"
#include "tools/aggr-listen/listener.h"

namespace qb {
namespace {

using core::telemetry::Observation;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ApiStandin;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::RecordedHeader;
using testing::WaitFor;
using tools::aggr_listen::Listener;

// The targets carry the /api prefix that startAgent puts into --api-uri and, for the report, the
// query string. The paths in the rules given to startApi leave out both, so the two forms are not
// interchangeable.
const char kCheckinTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/checkin";
const char kConfigTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/config";
const char kReportTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/config/current?version=1";
const char kEventsTarget[] = "/api/v2/events";
// A distinctive value, because tests search request bodies and the agent's log for it; a hit there
// means the token leaked out of its header.
const char kToken[] = "tok-secret-1";

// "METHOD target" of each recorded request, in arrival order.
std::vector<std::string> calls(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const nlohmann::json& r : requests) {
    out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  }
  return out;
}

// Compares the whole target, query string included, and keeps arrival order. Callers rely on that
// order: of two event requests, index 0 is the start-up event and index 1 the shutdown event.
std::vector<nlohmann::json> withTarget(const std::vector<nlohmann::json>& requests,
                                       const std::string& method, const std::string& target) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : requests) {
    if (r["method"] == method && r["target"] == target) {
      out.push_back(r);
    }
  }
  return out;
}

// The event body the agent writes, with the fields it leaves empty; start and uuid vary.
std::regex eventBody(const std::string& type, const std::string& message) {
  // Both arguments are spliced in as regular expressions, so a caller must escape dots and
  // parentheses, as in 1\.8\.283. Used with regex_match, the pattern also fixes the order of the
  // fields and rules out extra ones.
  return std::regex(R"(\{"start":\d+,"uuid":"[0-9a-f]{32}","host":42,"type":")" + type +
                    R"(","group":"system","metric":"","duration":0,"level":"info","score":0,)"
                    R"("digest":"0","message":")" +
                    message + R"(","meta":""\})");
}

// Each test calls startApi first, then listenUnix or listenUdp (or sets aggr_uri_ itself), then
// startAgent, which reads the address of both peers to build the command line. After that the
// tests watch three outputs: the requests recorded by api_, the log file, and the traffic gathered
// by collect.
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "empty.conf") << "{}"; }

  void startApi(std::string rules = "[]") {
    ApiStandin::Options options;
    options.rules = std::move(rules);
    api_ = std::make_unique<ApiStandin>(options);
    ASSERT_TRUE(api_->Up()) << api_->Output();
  }

  // An aggregator listening on a Unix stream socket in the test's directory, or on a UDP port.
  void listenUnix() {
    auto opened = Listener::Open({dir_ / "aggr.sock", ""});
    ASSERT_TRUE(opened) << opened.error().message();
    aggr_ = std::move(*opened);
    aggr_uri_ = dir_ / "aggr.sock";
  }
  void listenUdp() {
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the address to
    // give the agent is therefore known only after opening, from UdpAddress.
    auto opened = Listener::Open({"", "127.0.0.1:0"});
    ASSERT_TRUE(opened) << opened.error().message();
    aggr_ = std::move(*opened);
    aggr_uri_ = aggr_->UdpAddress();
  }

  // Needs api_ to be set, since it dereferences it. The extra options go after the fixed ones, so
  // a test can repeat an option: the main test passes a second --config-file and finds its value
  // in the configuration report.
  void startAgent(std::vector<std::string> more, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"),
                                     "--config-file=" + (dir_ / "empty.conf"),
                                     std::string("--api-token=") + kToken,
                                     "--host-id=42",
                                     "--log-type=stderr",
                                     "--lock-dir=" + (dir_ / "locks"),
                                     "--api-uri=" + api_->BaseUri() + "/api",
                                     "--skip-certs=true",
                                     "--aggr-uri=" + aggr_uri_};
    argv.insert(argv.end(), more.begin(), more.end());
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "TZ=UTC"});
    agent_ = std::make_unique<ChildProcess>(argv, env, dir_ / "agent.out", dir_ / "agent.err");
  }

  // Reads the file anew on each call, which is what lets the waiting helpers see lines the agent
  // has written since the last look.
  std::string log() const { return ReadWholeFile(dir_ / "agent.err"); }

  // The messages of the agent's log lines, without date, time, level and pid; plain lines (the
  // forwarder's summary) as they stand.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    // The level and pid part is optional, so a line with only a date and time loses them too. A
    // line whose header ends in [INFO] pid[7] and goes on with checkin OK yields just checkin OK.
    const std::regex header(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:\[[A-Z]+\] pid\[\d+\] )?(.*))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // The match holds iterators into line, so its text is copied out before the next getline
      // overwrites that string.
      out.push_back(std::regex_match(line, m, header) ? std::string(m[1]) : line);
    }
    return out;
  }

  // Searches the raw log, headers included, so the text may also match the middle of a line; use
  // logMessages where a whole message must be equal.
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

  // Waits for text in the log; false when the agent ended first or limit passed.
  bool waitForLog(const std::string& text, milliseconds limit = seconds(20)) {
    // The wait also stops when the agent dies, to fail fast instead of using up the limit. Looking
    // once more afterwards tells the two outcomes apart and still accepts text written just before
    // the agent ended.
    return WaitFor([&] { return logHas(text) || !agent_->Running(); }, limit) && logHas(text);
  }

  // Signals the agent and waits for its end; the exit code, or -1 when it did not end in 15 s.
  int stopWith(int sig) {
    // The clock is read before the signal goes out, so took_ covers the agent's whole shutdown.
    // The 15 s limit leaves ample room above the five and a half seconds the agent grants a
    // hanging peer, and -1 cannot be mistaken for the expected exit code 0.
    signalled_ = steady_clock::now();
    agent_->Signal(sig);
    std::optional<int> code = agent_->WaitExit(seconds(15));
    took_ = steady_clock::now() - signalled_;
    return code.value_or(-1);
  }

  std::string lastLogMessage() const {
    std::vector<std::string> lines = logMessages();
    // back() on an empty vector is undefined, so an empty log gives an empty message, which then
    // fails the caller's comparison in the ordinary way.
    return lines.empty() ? "" : lines.back();
  }

  // Reads the aggregator's traffic until done says it has enough, at most limit.
  void collect(const std::function<bool()>& done, milliseconds limit = seconds(20)) {
    // Reaching the limit is no failure here; a test that must have the data asserts on it
    // afterwards. done is checked before each poll of at most 100 ms, and what arrives is added to
    // whatever earlier calls collected.
    auto until = steady_clock::now() + limit;
    while (!done() && steady_clock::now() < until) {
      for (const tools::aggr_listen::Arrival& a : aggr_->Poll(milliseconds(100))) {
        ASSERT_EQ(a.error, "");
        // Traffic on the Unix socket is taken as binary without a look, while a UDP datagram is
        // judged by its bytes, since the agent can send either form there. Binary samples end up
        // in observations_, text ones in text_lines_.
        if (a.transport == "unix" || tools::aggr_listen::LooksBinary(a.bytes)) {
          auto decoded = tools::aggr_listen::DecodeBinbuf(a.bytes);
          ASSERT_TRUE(decoded) << decoded.error().message();
          observations_.insert(observations_.end(), decoded->begin(), decoded->end());
        } else {
          auto decoded = tools::aggr_listen::DecodeText(
              std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
          ASSERT_TRUE(decoded) << decoded.error().message();
          text_lines_.insert(text_lines_.end(), decoded->begin(), decoded->end());
        }
      }
    }
  }

  // The observations of each second, by name.
  std::map<uint32_t, std::map<std::string, Observation>> bySecond() const {
    std::map<uint32_t, std::map<std::string, Observation>> out;
    for (const Observation& o : observations_) {
      // A name that arrives twice for the same second keeps only the later observation.
      out[o.Timestamp.Seconds()][o.Name] = o;
    }
    return out;
  }

  // Seconds for which both collectors' samples have arrived.
  size_t fullSeconds() const {
    size_t n = 0;
    for (const auto& [second, names] : bySecond()) {
      // One name stands for each collector, and the condition adds 1 or 0. If second 10 has both
      // names and second 11 only dropped_ticks, the result is 1.
      n += names.contains("agents.qb_docdb_query.dropped_ticks") &&
           names.contains("agents.qb_docdb_query.api.total.req_count");
    }
    return n;
  }

  testing::TempDir dir_;
  std::unique_ptr<ApiStandin> api_;
  std::unique_ptr<Listener> aggr_;
  std::string aggr_uri_;
  std::unique_ptr<ChildProcess> agent_;
  std::vector<Observation> observations_;
  std::vector<tools::aggr_listen::TextLine> text_lines_;
  steady_clock::time_point signalled_;
  steady_clock::duration took_{};
};

TEST_F(AgentRunTest, RunsItsMainJobAgainstThePeersAndEndsCleanlyOnSigterm) {
  startApi();
  listenUnix();
  // Together with the environment variable and the command line below, this gives the report one
  // option from each of the three sources it names: cfgfile, environ and cmdline.
  std::ofstream(dir_ / "agent.conf") << R"({"log-max-backups": "3"})";
  // Wall-clock time, because it is compared with the Unix seconds the agent puts into its
  // check-ins and samples.
  auto started = std::chrono::system_clock::now();
  startAgent({"--config-file=" + (dir_ / "agent.conf")}, {"QB_LOG_MAX_SIZE=7"});

  // Two check-ins and the start-up event reach the API; two whole seconds of telemetry arrive.
  ASSERT_TRUE(api_->WaitForRequests(5, seconds(20))) << log();
  collect([&] { return fullSeconds() >= 2; });
  ASSERT_GE(fullSeconds(), 2u) << log();
  EXPECT_EQ(stopWith(SIGTERM), 0);
  // The first bracket tells how the shutdown event fared and the second how the forwarder ended;
  // the tests with a hanging peer expect a timeout in one or the other.
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:clean]");

  // What reached the API, in order; nothing more at termination than the shutdown event.
  std::vector<nlohmann::json> requests = api_->Requests();
  // Comparing the whole list, not just looking for members, also catches a retry, an extra
  // check-in or a changed order.
  EXPECT_EQ(calls(requests),
            (std::vector<std::string>{
                "GET " + std::string(kConfigTarget), "PUT " + std::string(kReportTarget),
                "POST " + std::string(kCheckinTarget), "POST " + std::string(kEventsTarget),
                "POST " + std::string(kCheckinTarget), "POST " + std::string(kEventsTarget)}));
  // Stops the test here on a wrong count, because the checks below index requests up to 5.
  ASSERT_EQ(requests.size(), 6u);
  for (const nlohmann::json& r : requests) {
    SCOPED_TRACE(r["target"].get<std::string>());
    EXPECT_EQ(RecordedHeader(r, "Accept"), "application/json");
    EXPECT_EQ(RecordedHeader(r, "Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(RecordedHeader(r, "Pragma"), "no-cache");
    EXPECT_EQ(RecordedHeader(r, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(RecordedHeader(r, "User-Agent"), "quorbit-api-client/v0.2.4");
    EXPECT_EQ(RecordedHeader(r, "Content-Type"), "application/json");
    EXPECT_EQ(RecordedHeader(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(r["status"], 200);
    // The token travels in its header only, never in a body.
    EXPECT_EQ(r["body"].get<std::string>().find(kToken), std::string::npos);
  }
  EXPECT_EQ(requests[0]["body"], "{}");

  // The configuration report: every option, with its source where one set it, the token masked.
  const std::string report = requests[1]["body"];
  for (const std::string& elem : std::vector<std::string>{
           R"("api-token":{"value":"secret","source":"cmdline","sensitive":true})",
           R"("host-id":{"value":"42","source":"cmdline"})",
           R"("log-max-backups":{"value":"3","source":"cfgfile"})",
           R"("log-max-size":{"value":"7","source":"environ"})",
           R"("pid-dir":{"value":"/var/run"})",
           R"("aggr-uri":{"value":")" + aggr_uri_ + R"(","source":"cmdline"})",
       }) {
    // An option that nothing set, such as pid-dir, appears with its value but no source; the token
    // shows the word secret in place of its value and is marked sensitive.
    EXPECT_NE(report.find(elem), std::string::npos) << elem << "\n" << report;
  }
  EXPECT_TRUE(report.starts_with(R"({"Elems":{"aggr-bin-proto":{"value":"true"},)")) << report;
  // The count covers the agent's full set of options, so adding or removing one means changing
  // this number.
  EXPECT_EQ(requests[1]["json"]["Elems"].size(), 27u) << report;

  // The start-up check-in knows no task yet; the loop's first one carries the four.
  const std::string pid = std::to_string(agent_->Pid());
  std::smatch first;
  // A named string, not a temporary, because first keeps iterators into it and first[1] is read
  // again when the second check-in is matched.
  const std::string first_body = requests[2]["body"];
  ASSERT_TRUE(std::regex_match(
      first_body, first,
      std::regex(R"(\{"pid":)" + pid +
                 R"(,"version":"1\.8\.283","started":(\d+),"sha":"[0-9a-f]{40}","ts":(\d+),)"
                 R"("tasks":\[\]\})")))
      << first_body;
  // Both stamps are whole seconds, so the start-up check-in may fall in the second the agent
  // started or in the next: started 100 allows ts 100 or 101.
  EXPECT_LE(std::stoll(first[1]), std::stoll(first[2]));
  EXPECT_LE(std::stoll(first[2]), std::stoll(first[1]) + 1);
  // Cutting the fraction off keeps the lower bound fair: a test begun at 100.9 gives 100, and an
  // agent reporting 100 or 101 passes.
  const auto started_s = std::chrono::duration_cast<seconds>(started.time_since_epoch()).count();
  EXPECT_GE(std::stoll(first[1]), started_s);
  EXPECT_LE(std::stoll(first[1]), started_s + 10);

  const std::string second_body = requests[4]["body"];
  // The delimiter re is needed because the pattern contains a closing parenthesis followed by a
  // quote, after OK, which would end a plain raw string early.
  const std::string task =
      R"re(\{"name":"[A-Za-z.]+","status":"(?:Started|OK)","event":"","ts":\d+\})re";
  // The started value of the first check-in is spliced in, so the second must repeat it exactly:
  // it is the time the process began, not the time of the check-in.
  ASSERT_TRUE(std::regex_match(
      second_body,
      std::regex(R"(\{"pid":)" + pid + R"(,"version":"1\.8\.283","started":)" +
                 std::string(first[1]) + R"(,"sha":"[0-9a-f]{40}","ts":\d+,"tasks":\[)" + task +
                 "(?:," + task + R"()*\]\})")))
      << second_body;
  std::set<std::string> tasks;
  for (const nlohmann::json& t : requests[4]["json"]["tasks"]) {
    tasks.insert(t["name"].get<std::string>());
  }
  // Compared as a set, because the order in which the tasks are listed is not part of what is
  // tested.
  EXPECT_EQ(tasks,
            (std::set<std::string>{"GetApiTraffic", "SendEvents", "aggregator.SendToAggregator",
                                   "sys.GetMissedMultiticks"}));
  EXPECT_GT(requests[4]["json"]["ts"].get<int64_t>(), requests[2]["json"]["ts"].get<int64_t>());

  const std::string startup = requests[3]["body"];
  EXPECT_TRUE(std::regex_match(
      startup, eventBody("Agent Startup", R"(qb-docdb-query starting version 1\.8\.283)")))
      << startup;
  const std::string shutdown = requests[5]["body"];
  EXPECT_TRUE(std::regex_match(
      shutdown, eventBody("Agent Shutdown",
                          R"(qb-docdb-query 1\.8\.283 stopped: signal received \(terminated\))")))
      << shutdown;
  EXPECT_NE(requests[3]["json"]["uuid"], requests[5]["json"]["uuid"]);

  // The log tells the same story, in order.
  std::vector<std::string> expected = {
      "qb-docdb-query version 1.8.283 starting, sending to [" + aggr_uri_ + "]",
      "checkin OK",
      "sent agent startup event to API",
      "Using aggregator URI " + aggr_uri_,
      "checkin OK",
      "sending shutdown event",
      "qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:clean]"};
  std::vector<std::string> messages = logMessages();
  auto at = messages.begin();
  for (const std::string& e : expected) {
    // The search resumes at the matched line, so other lines may stand in between. It does not
    // step past the match, which works because no two neighbouring expectations are equal; the two
    // checkin OK entries have others between them.
    at = std::find(at, messages.end(), e);
    ASSERT_NE(at, messages.end()) << "missing or out of order: " << e << "\n" << log();
  }
  EXPECT_EQ(log().find(kToken), std::string::npos);

  // Every whole second carries both collectors' samples and the forwarder's own count.
  const std::map<std::string, uint8_t> types = {
      {"agents.qb_docdb_query.api.total.req_count", 'd'},
      {"agents.qb_docdb_query.api.total.bytes_sent", 'd'},
      {"agents.all.api.total.req_count", 'c'},
      {"agents.all.api.total.bytes_sent", 'c'},
      {"agents.qb_docdb_query.api.hosts.bytes_sent", 'd'},
      {"agents.qb_docdb_query.api.events.bytes_sent", 'd'},
      {"agents.qb_docdb_query.dropped_ticks", 'c'},
      {"agents.qb_docdb_query.metrics_sent.count", 'c'},
  };
  std::set<std::string> seen;
  for (const Observation& o : observations_) {
    SCOPED_TRACE(o.Name);
    EXPECT_EQ(o.Host, 42u);
    // Fails on a name missing from the table before at() would throw. The loop over types below
    // checks the other direction, so the names sent and the names listed must be the same set.
    ASSERT_TRUE(types.contains(o.Name));
    EXPECT_EQ(o.Type, types.at(o.Name));
    EXPECT_GE(o.Timestamp.Seconds(), started_s);
    seen.insert(o.Name);
  }
  for (const auto& [name, type] : types) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
  for (const auto& [second, names] : bySecond()) {
    // The first and last seconds may hold samples of one collector only, so each value is checked
    // just where its name is present.
    if (names.contains("agents.qb_docdb_query.dropped_ticks")) {
      EXPECT_EQ(names.at("agents.qb_docdb_query.dropped_ticks").Value, 0) << second;
    }
    if (names.contains("agents.qb_docdb_query.api.total.req_count")) {
      // Start-up makes four requests before the forwarder begins: fetch, report, check-in and
      // event. The whole run makes only six, so at least 4 in each second also shows that the
      // value is a running total, not a count per second.
      EXPECT_GE(names.at("agents.qb_docdb_query.api.total.req_count").Value, 4) << second;
    }
  }
}

TEST_F(AgentRunTest, EndsCleanlyOnEachTerminationSignal) {
  struct Case {
    int sig;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{{SIGINT, "interrupt"}, {SIGHUP, "hangup"}}) {
    SCOPED_TRACE(c.description);
    startApi();
    listenUdp();
    startAgent({"--fetch-config=false"});
    // The signal must wait for this line: one that comes during start-up ends the agent before it
    // has a forwarder, a path with a test of its own.
    ASSERT_TRUE(waitForLog("Using aggregator URI " + aggr_uri_)) << log();
    EXPECT_EQ(stopWith(c.sig), 0);
    EXPECT_EQ(lastLogMessage(), "qb-docdb-query version 1.8.283 exiting on " + c.description +
                                    " [event:sent] [extra:clean]");
    std::vector<nlohmann::json> events = withTarget(api_->Requests(), "POST", kEventsTarget);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["json"]["message"],
              "qb-docdb-query 1.8.283 stopped: signal received (" + c.description + ")");
  }
}

TEST_F(AgentRunTest, DryRunMutesEveryWriteButTheConfigurationFetch) {
  startApi();
  listenUnix();
  startAgent({"--dry-run=true"});
  // Muted writes succeed as far as the agent can tell, and the telemetry still flows.
  ASSERT_TRUE(waitForLog("Using aggregator URI")) << log();
  collect([&] { return fullSeconds() >= 1; });
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> m = logMessages();
        return std::count(m.begin(), m.end(), "checkin OK") >= 2;
      },
      seconds(10)))
      << log();
  EXPECT_EQ(stopWith(SIGTERM), 0);
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:clean]");
  EXPECT_TRUE(logHas("sent agent startup event to API"));
  EXPECT_FALSE(logHas("can't report config"));
  EXPECT_EQ(calls(api_->Requests()), std::vector<std::string>{"GET " + std::string(kConfigTarget)});
}

TEST_F(AgentRunTest, WithoutFetchConfigTheConfigurationIsNeitherFetchedNorReported) {
  startApi();
  listenUnix();
  startAgent({"--fetch-config=false"});
  // Three requests are the start-up check-in, the start-up event and the loop's first check-in;
  // the shutdown event then makes the fourth.
  ASSERT_TRUE(api_->WaitForRequests(3, seconds(20))) << log();
  EXPECT_EQ(stopWith(SIGTERM), 0);
  EXPECT_EQ(calls(api_->Requests()),
            (std::vector<std::string>{
                "POST " + std::string(kCheckinTarget), "POST " + std::string(kEventsTarget),
                "POST " + std::string(kCheckinTarget), "POST " + std::string(kEventsTarget)}));
}

TEST_F(AgentRunTest, RefusedWritesAreLoggedAndTheAgentGoesOn) {
  // The rule with times 1 answers the first check-in with 204 and is then used up, so later
  // check-ins meet the 500 rule. One run thus covers both a success status other than 200 and an
  // outright error.
  startApi(R"([
    {"method": "PUT", "path": "/v2/hosts/42/agents/qb-docdb-query/config/current",
     "status": 500, "body": "no"},
    {"method": "POST", "path": "/v2/hosts/42/agents/qb-docdb-query/checkin", "status": 204,
     "times": 1},
    {"method": "POST", "path": "/v2/hosts/42/agents/qb-docdb-query/checkin", "status": 500,
     "body": "later"},
    {"method": "POST", "path": "/v2/events", "status": 503, "body": "down"}])");
  listenUnix();
  startAgent({});
  // The colon matters: the 204 at start-up is logged as checkin failed with http status, so this
  // text appears only once the loop's check-in has met the 500.
  ASSERT_TRUE(waitForLog("checkin failed: ")) << log();
  EXPECT_EQ(stopWith(SIGTERM), 0);

  std::vector<std::string> messages = logMessages();
  const std::set<std::string> lines(messages.begin(), messages.end());
  // The regular expressions of the lines each refusal leaves; the start-up went on regardless.
  for (const char* expected : {
           R"(\[WARN\] pid\[\d+\] can't report config to API: HTTP Status Code: 500 Internal )"
           R"(Server Error \[sending \d+ bytes\])",
           R"(\[INFO\] pid\[\d+\] checkin failed with http status 204 204 No Content)",
           R"(\[INFO\] pid\[\d+\] could not send agent startup event to API)",
           R"(\[WARN\] pid\[\d+\] checkin failed: HTTP Status Code: 500 Internal Server Error )"
           R"(\[sending \d+ bytes\])",
           R"(\[INFO\] pid\[\d+\] could not send shutdown event: HTTP Status Code: 503 Service )"
           R"(Unavailable \[sending \d+ bytes\])",
           R"(\[INFO\] pid\[\d+\] Using aggregator URI .*)",
       }) {
    // Searches the raw log, since the patterns include the level, which logMessages strips.
    EXPECT_TRUE(std::regex_search(log(), std::regex(expected))) << expected << "\n" << log();
  }
  // A refused shutdown event still counts as sent: the task finished.
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:clean]");
}

TEST_F(AgentRunTest, AShutdownEventTheApiNeverAnswersIsAbandonedAfterFiveAndAHalfSeconds) {
  // The first event, from start-up, gets a normal answer; only the second, the shutdown event, is
  // left hanging.
  startApi(R"([{"method": "POST", "path": "/v2/events", "times": 1},
               {"method": "POST", "path": "/v2/events", "hang": true}])");
  listenUnix();
  startAgent({"--fetch-config=false"});
  ASSERT_TRUE(waitForLog("Using aggregator URI")) << log();
  EXPECT_EQ(stopWith(SIGINT), 0);
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on interrupt [event:timeout] [extra:clean]");
  // The lower bound shows that the agent gave the API its full time; the 100 ms of slack absorb
  // timer differences. The upper bound is the 15 s in stopWith.
  EXPECT_GE(took_, milliseconds(5400));
  EXPECT_EQ(withTarget(api_->Requests(), "POST", kEventsTarget).size(), 2u);
}

TEST_F(AgentRunTest, AForwarderThatCannotFinishIsAbandonedAfterFiveAndAHalfSeconds) {
  startApi();
  // The listener accepts no connection and reads nothing; the agent's connection waits in its
  // backlog, and the preloaded shim makes the agent's send buffer fill within seconds.
  listenUnix();
  // The test takes the appearance of this file as the sign that the agent's sending has stalled.
  // It never calls collect, as reading from the listener would let the forwarder move again.
  const std::string mark = dir_ / "stalled";
  startAgent({"--fetch-config=false"},
             {"LD_PRELOAD=" + testing::BuiltBinary("tests/support/libqb_stall_unix_preload.so"),
              "QB_STALL_MARK=" + mark});
  ASSERT_TRUE(
      WaitFor([&] { return std::filesystem::exists(mark) || !agent_->Running(); }, seconds(60)))
      << log();
  // The wait above also ends when the agent dies, so the file is checked again before the signal
  // is sent.
  ASSERT_TRUE(std::filesystem::exists(mark)) << log();
  EXPECT_EQ(stopWith(SIGHUP), 0);
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on hangup [event:sent] "
            "[extra:timeout:sendToAggrExited]");
  EXPECT_GE(took_, milliseconds(5400));
}

TEST_F(AgentRunTest, ASignalDuringStartUpEndsCleanlyWithoutAForwarder) {
  // The configuration report takes three seconds; the signal comes while it is under way.
  startApi(R"([{"method": "PUT", "path": "/v2/hosts/42/agents/qb-docdb-query/config/current",
                "delay_ms": 3000}])");
  listenUnix();
  startAgent({});
  ASSERT_TRUE(api_->WaitForRequests(2, seconds(20))) << log();
  EXPECT_EQ(stopWith(SIGTERM), 0);
  EXPECT_EQ(lastLogMessage(),
            "qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:clean]");
  EXPECT_FALSE(logHas("Using aggregator URI"));
  // No check-in appears, so start-up was cut short at the report; the one event is the shutdown
  // event.
  EXPECT_EQ(calls(api_->Requests()),
            (std::vector<std::string>{"GET " + std::string(kConfigTarget),
                                      "PUT " + std::string(kReportTarget),
                                      "POST " + std::string(kEventsTarget)}));
  EXPECT_LT(took_, seconds(3));
}

TEST_F(AgentRunTest, SendsTextDatagramsOverUdpWithoutTheBinaryProtocol) {
  startApi();
  listenUdp();
  startAgent({"--fetch-config=false", "--aggr-bin-proto=false"});
  // The condition goes by names in text_lines_, because fullSeconds counts binary observations and
  // would stay at zero here.
  collect([&] {
    std::set<std::string> names;
    for (const auto& line : text_lines_) {
      names.insert(line.name);
    }
    return names.contains("agents.qb_docdb_query.dropped_ticks") &&
           names.contains("agents.qb_docdb_query.api.total.req_count") &&
           names.contains("agents.qb_docdb_query.metrics_sent.count");
  });
  EXPECT_EQ(stopWith(SIGTERM), 0);
  ASSERT_FALSE(text_lines_.empty()) << log();
  // Shows that no datagram was taken for binary, so the option really changed the format on the
  // wire.
  EXPECT_TRUE(observations_.empty());
  std::set<std::string> names;
  for (const auto& line : text_lines_) {
    EXPECT_EQ(line.host, 42u) << line.name;
    names.insert(line.name);
    if (line.name == "agents.qb_docdb_query.dropped_ticks") {
      EXPECT_EQ(line.value, "0");
      EXPECT_EQ(line.type, 'c');
    }
  }
  EXPECT_TRUE(names.contains("agents.qb_docdb_query.metrics_sent.count"));
}

TEST_F(AgentRunTest, NoUsableAggregatorEndsWithCodeOne) {
  startApi();
  // Nothing listens at this path, and it is the only aggregator the agent is given. No signal is
  // sent either: the agent has to give up by itself.
  aggr_uri_ = dir_ / "nobody.sock";
  startAgent({"--fetch-config=false"});
  std::optional<int> code = agent_->WaitExit(seconds(20));
  EXPECT_EQ(code, 1) << log();
  // The reason after the URI is left open, so the test does not depend on the wording of the
  // connection error.
  EXPECT_TRUE(
      std::regex_search(log(), std::regex(R"(Ignoring aggregator URI )" + aggr_uri_ + R"(: .+\n)")))
      << log();
  EXPECT_TRUE(logHas("No valid aggregator URIs\n")) << log();
}

}  // namespace
}  // namespace qb
