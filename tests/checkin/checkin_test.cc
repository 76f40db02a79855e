// Check-ins and the agent's events through the real API client, against the stand-in API on
// loopback or in read-only mode, with the schedule on a clock the test sets.

#include "checkin/checkin.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ident/ident.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "log/log.h"
#include "support/api_standin.h"
#include "support/memory_sink.h"
#include "support/wait.h"
#include "taskstate/task_state.h"

namespace qb::checkin {
namespace {

using namespace std::chrono_literals;
using core::runtime::BlockOn;
using core::runtime::Task;
using core::ts::Ts;
using nlohmann::json;
using qb::testing::RunLoopUntil;

const std::string kCheckinPath = "/api/v2/hosts/42/agents/qb-docdb-query/checkin";
// The stand-in's rules match paths below the base URI's own path.
const std::string kCheckinRulePath = "/v2/hosts/42/agents/qb-docdb-query/checkin";

// A reporter on its own registry and clock, a client in a registry of the test's own, and the
// log captured without date and time.
class CheckinTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(qb::testing::NoTasksLeft()); }

  // A client of the stand-in, which answers by the given rules.
  void StartStandin(const std::string& rules = "[]") {
    testing::ApiStandin::Options options;
    options.rules = rules;
    options.plain = true;
    standin_ = std::make_unique<testing::ApiStandin>(options);
    ASSERT_TRUE(standin_->Up()) << standin_->Output();
    api::SetBaseURI(standin_->BaseUri() + "/api");
    client_ = api::NewClient("tok-123", clients_);
  }
  // A client whose writes never leave the process.
  void UseReadOnlyClient() {
    api::SetBaseURI("http://127.0.0.1:9/api");
    client_ = api::NewClient("tok-123", clients_);
    client_->SetReadOnly(true);
  }

  // An INFO or WARN line as the logger writes it without date and time.
  static std::string Line(const std::string& level, const std::string& text) {
    return "[" + level + "] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
  }
  static std::string Prefix(const std::string& level, const std::string& text) {
    std::string line = Line(level, text);
    line.pop_back();
    return line;
  }
  static bool StartsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
  }
  std::vector<std::string> Lines() { return log_.Lines(); }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : log_.Lines()) {
      n += l == line ? 1 : 0;
    }
    return n;
  }

  uint32_t now_ = 1'600'000'000;
  taskstate::Registry registry_{[this] { return Ts(now_); }};
  Reporter reporter_{registry_, [this] { return Ts(now_); }};
  api::ClientRegistry clients_;
  std::unique_ptr<testing::ApiStandin> standin_;
  std::shared_ptr<api::Client> client_;
  testing::LogCapture log_{log::kDebug};
};

TEST_F(CheckinTest, SetupTakesTheRevisionAfterTheBuildVersionsLastBlank) {
  struct Case {
    std::string build_version;
    std::string sha;
  };
  const std::vector<Case> cases = {
      {"1.8.283 (static) built at 2026-12-15T10:00:00Z at 6fe2356", "6fe2356"},
      {"1.8.283", ""},
      {" 6fe2356", ""},
      {"1.8.283 ", ""},
      {"", ""},
  };
  UseReadOnlyClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build_version);
    reporter_.Setup("qb-docdb-query", "1.8.283", c.build_version, client_);
    EXPECT_EQ(reporter_.Status().Sha, c.sha);
  }
  const api::AgentStatus& status = reporter_.Status();
  EXPECT_EQ(status.Pid, ::getpid());
  EXPECT_EQ(status.Version, "1.8.283");
  EXPECT_EQ(status.Started, now_);
  EXPECT_EQ(status.Ts, now_);
  EXPECT_TRUE(status.Tasks.empty());
}

TEST_F(CheckinTest, SendPostsTheStatusWithEveryTaskEverRecorded) {
  StartStandin();
  reporter_.Setup("qb-docdb-query", "1.8.283", "1.8.283 built at abc123", client_);
  std::shared_ptr<taskstate::State> collector = registry_.Start("GetApiTraffic");
  now_ += 5;
  registry_.Update("SendEvents", "Started", "");
  registry_.Update("SendEvents", "Exited", "");
  std::shared_ptr<taskstate::State> forwarder = registry_.Start("aggregator.SendToAggregator");
  forwarder->Warn("write failed");
  now_ += 25;

  BlockOn(reporter_.Send(42));
  std::vector<json> got = standin_->Requests();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["target"], kCheckinPath);
  EXPECT_EQ(
      got[0]["body"],
      "{\"pid\":" + std::to_string(::getpid()) +
          R"(,"version":"1.8.283","started":1600000000,"sha":"abc123","ts":1600000030,)"
          R"("tasks":[{"name":"GetApiTraffic","status":"Started","event":"","ts":1600000000},)"
          R"({"name":"SendEvents","status":"ExitedOK","event":"","ts":1600000005},)"
          R"({"name":"aggregator.SendToAggregator","status":"Warn","event":"write failed",)"
          R"("ts":1600000005}]})");
  EXPECT_EQ(reporter_.Status().Ts, 1'600'000'030U);
  EXPECT_TRUE(reporter_.Status().Tasks.empty());
  EXPECT_EQ(Count(Line("INFO", "checkin OK")), 1U);
}

TEST_F(CheckinTest, EachOutcomeIsLoggedAndNothingIsRetried) {
  // The stand-in answers the first check-in with 204, the second with 500, then with 200.
  StartStandin(R"([{"method":"POST","path":")" + kCheckinRulePath + R"(","status":204,"times":1},
                   {"method":"POST","path":")" +
               kCheckinRulePath + R"(","status":500,"times":1}])");
  reporter_.Setup("qb-docdb-query", "1.8.283", "", client_);
  struct Case {
    const char* name;
    std::string line_start;
  };
  const std::vector<Case> cases = {
      {"a success other than 200",
       Line("INFO", "checkin failed with http status 204 204 No Content")},
      {"an error status",
       Prefix("WARN", "checkin failed: HTTP Status Code: 500 Internal Server Error [sending ")},
      {"200", Line("INFO", "checkin OK")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    BlockOn(reporter_.Send(42));
    EXPECT_EQ(standin_->Requests().size(), i + 1);
    std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(StartsWith(lines.back(), cases[i].line_start)) << lines.back();
  }
}

TEST_F(CheckinTest, ATransportFailureIsLoggedAsAWarning) {
  // Nothing listens on the discard port of the loopback address.
  api::SetBaseURI("http://127.0.0.1:9/api");
  client_ = api::NewClient("tok-123", clients_);
  reporter_.Setup("qb-docdb-query", "1.8.283", "", client_);
  BlockOn(reporter_.Send(42));
  std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  const std::string start = Prefix("WARN", "checkin failed: ");
  EXPECT_TRUE(StartsWith(lines.back(), start)) << lines.back();
  EXPECT_GT(lines.back().size(), start.size() + 1) << "the error is missing";
}

// The loop over ticks the test delivers. A read-only client answers at once, so a tick is fully
// handled once the loop has taken it.
class SendLoopTest : public CheckinTest {
 protected:
  void SetUp() override {
    CheckinTest::SetUp();
    UseReadOnlyClient();
    reporter_.Setup("qb-docdb-query", "1.8.283", "", client_);
    subscriber_ = ticker_->Subscribe("SendLoop");
    core::runtime::Spawn("SendLoop", run(this, &subscriber_->C()));
  }
  void TearDown() override {
    ticker_->Stop();
    EXPECT_TRUE(RunLoopUntil([this] { return ended_; }));
    subscriber_->Unsubscribe();
    CheckinTest::TearDown();
  }
  static Task<void> run(SendLoopTest* self, core::polytick::TickQueue* ticks) {
    co_await self->reporter_.SendLoop("tok-123", 42, ticks);
    self->ended_ = true;
  }
  // Moves the clock to second s, delivers a tick stamped s and waits until the loop has handled
  // it; true when it checked in for it.
  bool Tick(uint32_t s) {
    now_ = s;
    size_t before = Count(Line("INFO", "checkin OK"));
    ticker_->DeliverForTest(core::polytick::TickTime(std::chrono::seconds(s)));
    EXPECT_TRUE(RunLoopUntil([this] { return !subscriber_->C().Readable().Ready(); }));
    return Count(Line("INFO", "checkin OK")) > before;
  }
  // The due second the latest check-in announced, against the draw for the token and host.
  Ts ExpectAnnounced(Ts minute_start) {
    const auto seed = static_cast<uint32_t>(core::ident::IDFromString("tok-123:42"));
    Ts due = minute_start.RandomlyWithinNext(60, seed);
    EXPECT_GE(due, minute_start);
    EXPECT_LE(due, minute_start.Add(59));
    time_t t = due.Seconds();
    struct tm utc {};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    std::string last;
    for (const std::string& line : Lines()) {
      if (line.find("Checkin done!") != std::string::npos) {
        last = line;
      }
    }
    EXPECT_EQ(last,
              Line("DEBUG", "\tCheckin done! Go again at " + std::string(text) + " +0000 UTC"));
    return due;
  }

  std::shared_ptr<core::polytick::Ticker> ticker_ = core::polytick::Ticker::New(1h, -1ns);
  std::shared_ptr<core::polytick::Subscriber> subscriber_;
  bool ended_ = false;
};

TEST_F(SendLoopTest, ChecksInAtOnceThenAtTheDueSecondOfEachMinute) {
  // The first tick checks in, whatever its second; the next minute start is 1600000080.
  ASSERT_TRUE(Tick(1'600'000'030));
  Ts due = ExpectAnnounced(Ts(1'600'000'080));
  if (due > Ts(1'600'000'080)) {
    EXPECT_FALSE(Tick(due.Seconds() - 1));
  }
  ASSERT_TRUE(Tick(due.Seconds()));
  due = ExpectAnnounced(due.Ceil(60));

  // On a minute's first second that second itself is the minute start, so the next check-in
  // may be due at once.
  ASSERT_TRUE(Tick(1'600'000'200));
  due = ExpectAnnounced(Ts(1'600'000'200));
  EXPECT_EQ(Tick(1'600'000'200), due == Ts(1'600'000'200));
}

TEST_F(CheckinTest, StartupAndShutdownEventsAreBuiltAndTheirOutcomesLogged) {
  StartStandin(R"([{"method":"POST","path":"/v2/events","status":500,"times":2}])");
  const size_t hex = 32;
  uint32_t before = Ts::Now().Seconds();

  // Both fail first, then both go.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "failing" : "accepted");
    BlockOn(SendStartupEvent(client_, 42, "qb-docdb-query", "1.8.283"));
    BlockOn(SendShutdownEvent(client_, 42,
                              "qb-docdb-query 1.8.283 stopped: signal received (terminated)"));
  }
  std::vector<json> got = standin_->Requests();
  ASSERT_EQ(got.size(), 4U);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["target"], "/api/v2/events");
    const json& e = got[i]["json"];
    EXPECT_GE(e["start"].get<uint32_t>(), before);
    EXPECT_LE(e["start"].get<uint32_t>(), Ts::Now().Seconds());
    EXPECT_EQ(e["uuid"].get<std::string>().size(), hex);
    EXPECT_EQ(e["uuid"].get<std::string>().find_first_not_of("0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(e["host"], 42);
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["group"], "system");
    EXPECT_EQ(e["type"], i % 2 == 0 ? "Agent Startup" : "Agent Shutdown");
    EXPECT_EQ(e["message"], i % 2 == 0
                                ? "qb-docdb-query starting version 1.8.283"
                                : "qb-docdb-query 1.8.283 stopped: signal received (terminated)");
  }
  EXPECT_NE(got[0]["json"]["uuid"], got[2]["json"]["uuid"]);

  // Nothing is logged when the shutdown event goes.
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], Line("INFO", "could not send agent startup event to API"));
  EXPECT_EQ(lines[1], Line("INFO", "sending shutdown event"));
  EXPECT_TRUE(StartsWith(
      lines[2], Prefix("INFO", "could not send shutdown event: HTTP Status Code: 500 Internal")))
      << lines[2];
  EXPECT_EQ(lines[3], Line("INFO", "sent agent startup event to API"));
  EXPECT_EQ(lines[4], Line("INFO", "sending shutdown event"));
}

}  // namespace
}  // namespace qb::checkin
