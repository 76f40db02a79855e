/*
 * Runs ReportEvents as a task on the default loop and checks what it posts and what it logs.
 * Events go in through a bounded queue, ticks come from a ticker the test drives by hand, and log
 * lines are captured in memory. A fake client scripts the result of each post, except in the
 * read-only test, which uses the API client itself. Stopping the ticker is what ends the task, so
 * teardown starts there.
 */
#include "eventreporter/eventreporter.h"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "log/log.h"
#include "support/memory_sink.h"
#include "support/wait.h"

namespace qb::eventreporter {
namespace {

using namespace std::chrono_literals;
using core::runtime::Task;
using qb::testing::RunLoopUntil;

// Answers each post with the next scripted result (success when none is left) and keeps what
// it was given.
class FakeEvents final : public EventClient {
 public:
  Task<api::CallResult> Create(api::Event* event) override {
    // The event is copied because the caller's pointer need not stay valid after the call, and the
    // tests read the list later.
    posted.push_back(*event);
    api::CallResult result;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    } else {
      result.response = api::ApiResponse{200, "200 OK", {}};
    }
    co_return result;
  }
  std::deque<api::CallResult> results;
  std::vector<api::Event> posted;
};

api::Event MakeEvent(std::string uuid, uint32_t start, std::string type) {
  api::Event e;
  e.UUID = std::move(uuid);
  e.Start = start;
  e.Type = std::move(type);
  return e;
}

// The reporter over a subscription whose ticks the test delivers, with the log captured.
class ReportEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log writer is process-wide, so the previous one is kept and put back in TearDown.
    saved_writer_ = log::Writer();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
    subscriber_ = ticker_->Subscribe("SendEvents");
  }
  void TearDown() override {
    // The order matters. The task reads the subscriber's queue through a pointer, so it must end
    // before Unsubscribe, and the log writer is restored last so that late lines still reach the
    // sink. Each test must call Start, or ended_ stays false and the wait fails.
    ticker_->Stop();
    EXPECT_TRUE(RunLoopUntil([this] { return ended_; }));
    subscriber_->Unsubscribe();
    EXPECT_TRUE(
        RunLoopUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
    log::SetWriter(saved_writer_);
  }
  // The task keeps client as a plain pointer, while the tests own the client in their body, which
  // ends before TearDown. A test therefore waits for its queued events to be handled before it
  // returns.
  void Start(EventClient* client) {
    core::runtime::Spawn("SendEvents", run(this, client, &subscriber_->C()));
  }
  static Task<void> run(ReportEventsTest* self, EventClient* client,
                        core::polytick::TickQueue* ticks) {
    co_await ReportEvents(client, &self->events_, ticks);
    // Reached only when ReportEvents returns, so ended_ tells the tests that the reporter has
    // finished.
    self->ended_ = true;
  }
  void Tick() {
    ticker_->DeliverForTest(core::polytick::TickTime(1s));
    // Returns once the tick queue has nothing left to read, so two calls in a row deliver two
    // separate ticks.
    EXPECT_TRUE(RunLoopUntil([this] { return !subscriber_->C().Readable().Ready(); }));
  }
  static std::string Line(const std::string& level, const std::string& text) {
    return "[" + level + "] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
  }

  EventQueue events_{40};
  std::shared_ptr<core::polytick::Ticker> ticker_ = core::polytick::Ticker::New(1h, -1ns);
  std::shared_ptr<core::polytick::Subscriber> subscriber_;
  bool ended_ = false;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<log::LineWriter> saved_writer_;
};

TEST_F(ReportEventsTest, PostsEachEventOnceAndDropsOneThatFails) {
  FakeEvents api;
  api::CallResult failed;
  failed.error = Error("HTTP Status Code: 503 Service Unavailable [sending 90 bytes]");
  // The first post succeeds, the second fails with a 503, and the third finds the script empty and
  // gets the default 200.
  api.results = {api::CallResult{api::ApiResponse{200, "200 OK", {}}, std::nullopt}, failed};
  Start(&api);
  ASSERT_TRUE(events_.TrySend(MakeEvent("aa01", 1'600'000'000, "Agent Startup")));
  ASSERT_TRUE(events_.TrySend(MakeEvent("bb02", 1'600'000'001, "Backup Finished")));
  Tick();
  ASSERT_TRUE(events_.TrySend(MakeEvent("cc03", 1'600'000'002, "Agent Shutdown")));
  ASSERT_TRUE(RunLoopUntil([&] { return api.posted.size() == 3; }));
  // One more tick gives the reporter a chance to send bb02 again; the count staying at three shows
  // that a failed event is dropped.
  Tick();
  EXPECT_EQ(api.posted.size(), 3U);
  EXPECT_EQ(api.posted[0].UUID, "aa01");
  EXPECT_EQ(api.posted[1].UUID, "bb02");
  EXPECT_EQ(api.posted[2].UUID, "cc03");
  // An event is logged as UUID/Start (Type). The failed one leaves only the warning, and the event
  // after it is reported as usual.
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{
                                Line("INFO", "created event aa01/1600000000 (Agent Startup)"),
                                Line("WARN",
                                     "error sending event to API: HTTP Status Code: 503 Service "
                                     "Unavailable [sending 90 bytes]"),
                                Line("INFO", "created event cc03/1600000002 (Agent Shutdown)"),
                            }));
}

TEST_F(ReportEventsTest, AClosedEventQueueLeavesItOnTheTicksUntilTheTickerStops) {
  FakeEvents api;
  Start(&api);
  ASSERT_TRUE(events_.TrySend(MakeEvent("aa01", 5, "Agent Startup")));
  // The queue is closed with no loop turn since the send, and the buffered event must still be
  // posted.
  events_.Close();
  ASSERT_TRUE(RunLoopUntil([&] { return api.posted.size() == 1; }));
  Tick();
  Tick();
  // Both ticks were taken after the queue closed, so the reporter is still serving its ticks.
  EXPECT_FALSE(ended_);
  // TearDown stops the ticker again, so Stop has to accept a second call.
  ticker_->Stop();
  EXPECT_TRUE(RunLoopUntil([this] { return ended_; }));
  EXPECT_EQ(api.posted.size(), 1U);
}

TEST_F(ReportEventsTest, InReadOnlyModeEveryPostCountsAsASuccess) {
  api::ClientRegistry clients;
  std::shared_ptr<api::Client> client = api::NewClient("tok-123", clients);
  client->SetReadOnly(true);
  ApiEvents api(&client->Events);
  Start(&api);
  ASSERT_TRUE(events_.TrySend(MakeEvent("dd04", 7, "Agent Startup")));
  // There is no fake to count posts here, so the log line is the sign that the event was handled.
  EXPECT_TRUE(RunLoopUntil([this] { return !sink_->Lines().empty(); }));
  EXPECT_EQ(sink_->Lines(),
            std::vector<std::string>{Line("INFO", "created event dd04/7 (Agent Startup)")});
}

}  // namespace
}  // namespace qb::eventreporter
