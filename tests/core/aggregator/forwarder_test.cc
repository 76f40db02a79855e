/*
 * Runs the text and binary forwarders against a live Capture and checks what arrives, when it
 * arrives and what the forwarders log. Samples enter a queue, a forwarder task on the loop encodes
 * and writes them, and the capture's thread keeps each arrival with its time. Closing the queue
 * makes the forwarder send what is left, log its exit line and hand back one token. Some tests
 * fill and close the queue before running the forwarder; others spawn it first and feed it from a
 * scenario coroutine.
 */
#include "core/aggregator/forwarder.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/capture.h"
#include "core/base/panic.h"
#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/child_process.h"
#include "support/memory_sink.h"
#include "tools/aggr-listen/decode.h"

namespace qb::core::aggregator {
namespace {

using namespace std::chrono_literals;
using runtime::BlockOn;
using runtime::Task;
using std::chrono::system_clock;
using telemetry::Sample;
using testing::Arrival;
using testing::Capture;
using testing::DecodeAll;
using testing::Eventually;
using testing::MakeSample;

std::string Text(const Arrival& a) { return std::string(a.bytes.begin(), a.bytes.end()); }

// How far into the given second something arrived.
std::chrono::milliseconds Offset(const Arrival& a, ts::Ts second) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a.at - second.Time());
}

// Members are public: the scenario coroutines below reach them through a plain pointer.
class ForwarderTest : public ::testing::Test {
 public:
  // The test keeps the sink that the logger writes to, which is how Lines() sees the output.
  ForwarderTest()
      : sink_(std::make_shared<qb::testing::MemorySink>()),
        logger_(std::make_shared<log::LineWriter>(sink_, 0)) {}

  void OpenUdp() {
    // Port 0 lets the system pick a free port. A second call replaces the capture, so a test that
    // loops over cases starts each with no arrivals.
    capture_ = Capture::Open(testing::UdpAt("127.0.0.1:0"));
    ASSERT_NE(capture_, nullptr);
    address_ = capture_->UdpAddress();
  }
  void OpenUnix() {
    address_ = dir_ / "ipc.gob";
    capture_ = Capture::Open(testing::UnixAt(address_));
    ASSERT_NE(capture_, nullptr);
  }

  // Closes the queue and waits for the forwarder's exit token.
  Task<bool> Finish() {
    // Needs a forwarder already running on the loop. Looking at the size leaves the token in place
    // for ExpectOneToken.
    samples_.Close();
    co_return co_await Eventually([this] { return exited_.Size() == 1; });
  }
  Task<bool> Arrived(size_t n) {
    // The capture's thread can lag behind the forwarder, so tests wait here before they read the
    // arrivals.
    co_return co_await Eventually([this, n] { return capture_->Count() >= n; });
  }

  // The token came back exactly once.
  void ExpectOneToken() {
    EXPECT_EQ(exited_.TryRecv(), std::optional<int>(1));
    EXPECT_EQ(exited_.TryRecv(), std::nullopt);
  }

  std::vector<std::string> Lines() { return sink_->Lines(); }

  qb::testing::TempDir dir_;
  std::shared_ptr<qb::testing::MemorySink> sink_;
  std::shared_ptr<log::LineWriter> logger_;
  std::unique_ptr<Capture> capture_;
  std::string address_;
  SampleQueue samples_{400};
  ExitSignal exited_{1};
};

// A second long past, so the packet forwarder treats such samples as late and sends them without
// waiting for a window.
const ts::Ts kPast(1600000000);

TEST_F(ForwarderTest, TextSendsASampleAsLinesInOneDatagramAndSkipsEmptySamples) {
  struct Case {
    const char* agent;
    std::string first;  // the first datagram
    int metrics;
  };
  // With an agent name, each sample that is not empty gains a count of its own points, with the
  // dashes of the name turned to underscores: 2 * (3 + 1) = 8 metrics. Without one there are 2 * 3
  // = 6. The empty sample gains nothing, so it causes no write.
  const std::vector<Case> cases = {
      {"qb-docdb-query",
       "42 agents.test.m000 0 c\n42 agents.test.m001 1 c\n42 agents.test.m002 2 c\n"
       "42 agents.qb_docdb_query.metrics_sent.count 3 c\n",
       8},
      {"", "42 agents.test.m000 0 c\n42 agents.test.m001 1 c\n42 agents.test.m002 2 c\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    OpenUdp();
    ExitSignal exited(1);
    SampleQueue samples(400);
    ASSERT_TRUE(samples.TrySend(MakeSample(42, kPast, 3)));
    ASSERT_TRUE(samples.TrySend(MakeSample(42, kPast, 0)));
    ASSERT_TRUE(samples.TrySend(MakeSample(0, kPast, 3, "n")));
    samples.Close();
    BlockOn(SendToAggregator(&samples, &exited, address_, c.agent, logger_));
    EXPECT_EQ(exited.Size(), 1u);
    ASSERT_TRUE(BlockOn(Arrived(2)));
    auto got = capture_->Arrivals();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Text(got[0]), c.first);
    // Host 0 is left out of the line and decodes as 0 again.
    EXPECT_TRUE(Text(got[1]).starts_with("agents.test.n000 0 c\n"));
    auto lines = tools::aggr_listen::DecodeText(Text(got[1]));
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->front().host, 0u);
    const size_t bytes = got[0].bytes.size() + got[1].bytes.size();
    // The byte count is taken from what arrived, which ties the forwarder's own counter to the
    // wire.
    EXPECT_EQ(Lines().back(),
              format::Sprintf("SendToAggregator(%s) (exiting): cntMetrics=%d  cntBytes=%d  "
                              "cntWrites=2  cntWriteErrors=0 (last error: <nil>)\n",
                              address_, c.metrics, bytes));
  }
}

TEST_F(ForwarderTest, TextCutsADatagramAtTheLineThatReaches508Bytes) {
  OpenUdp();
  // In the first datagram ten lines of 23 bytes and twelve of 24 make 518, or 517 without the
  // final newline; 21 lines would stop at 494. In the second, 22 lines of 24 give 527 and 21 give
  // 504.
  ASSERT_TRUE(samples_.TrySend(MakeSample(7, kPast, 60)));
  samples_.Close();
  BlockOn(SendToAggregator(&samples_, &exited_, address_, "qb-docdb-query", logger_));
  ExpectOneToken();
  // Lines of 23 and 24 bytes with their newlines: 22 reach 508 bytes, then 22 more, and the
  // other 16 with the self-metric's line stay under it.
  ASSERT_TRUE(BlockOn(Arrived(3)));
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> all;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    std::string d = Text(got[i]);
    auto lines = tools::aggr_listen::DecodeText(d);
    ASSERT_TRUE(lines.has_value());
    for (const auto& l : *lines) {
      all.push_back(l.name);
    }
    if (i + 1 < got.size()) {
      // Closed by the rule: at least 508 bytes, no final newline, and under 508 without its
      // last line.
      EXPECT_GE(d.size(), 508u);
      EXPECT_NE(d.back(), '\n');
      // rfind finds the newline before the last line, so this is the size the datagram had before
      // that line was added.
      EXPECT_LT(d.rfind('\n') + 1, 508u);
    } else {
      EXPECT_EQ(d.back(), '\n');
      EXPECT_LT(d.size(), 508u);
    }
  }
  ASSERT_EQ(all.size(), 61u);
  EXPECT_EQ(all[0], "agents.test.m000");
  EXPECT_EQ(all[59], "agents.test.m059");
  EXPECT_EQ(all[60], "agents.qb_docdb_query.metrics_sent.count");
}

// Every way out of a forwarder that fails hands the exit token back once.
TEST_F(ForwarderTest, PanicsReturnTheTokenOnce) {
  OpenUdp();
  struct Case {
    const char* name;
    bool binary;
    std::string address;
    bool with_logger;
    char type;
    std::string panic;
  };
  // Without a logger a client that cannot be made panics; with one the process ends, as the death
  // test below shows.
  const std::vector<Case> cases = {
      {"unknown type in text", false, address_, true, 'x', "unimplemented typex"},
      {"no client, no logger", true, "", false, 'c', "unable to create client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleQueue samples(400);
    ExitSignal exited(1);
    Sample s = MakeSample(1, kPast, 1);
    // The odd point follows a good one, so the text forwarder fails part-way through a sample.
    s.Add("agents.test.odd", 1, static_cast<uint8_t>(c.type));
    ASSERT_TRUE(samples.TrySend(std::move(s)));
    samples.Close();
    auto logger = c.with_logger ? logger_ : nullptr;
    try {
      if (c.binary) {
        BlockOn(SendGobsToAggregator(&samples, &exited, c.address, "a", logger));
      } else {
        BlockOn(SendToAggregator(&samples, &exited, c.address, "a", logger));
      }
      // Does not return as FAIL would, so the token is still checked.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.panic);
    }
    EXPECT_EQ(exited.TryRecv(), std::optional<int>(1));
    EXPECT_EQ(exited.TryRecv(), std::nullopt);
  }
}

TEST(ForwarderDeathTest, ClientThatCannotBeMadeEndsTheProcess) {
  // This style starts the test program afresh for the child instead of going on from a fork, which
  // matters once a process has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's standard error, so the logger writes there instead of to a
  // memory sink.
  auto logger = std::make_shared<log::LineWriter>(std::make_shared<log::StderrSink>(), 0);
  SampleQueue samples(1);
  EXPECT_EXIT(BlockOn(SendGobsToAggregator(&samples, nullptr, "", "a", logger)),
              ::testing::ExitedWithCode(1),
              "unable to create client for  : address : missing port in address");
}

// The text protocol has no framing for a stream, so a Unix socket address is an operator's
// mistake: one FATAL line and exit 1, not an abort. (A Unix client connects on its first write,
// so the socket need not exist.)
TEST(ForwarderDeathTest, TextOverAUnixSocketEndsTheProcessWithAFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logger = std::make_shared<log::LineWriter>(std::make_shared<log::StderrSink>(), 0);
  SampleQueue samples(1);
  EXPECT_EXIT(BlockOn(SendToAggregator(&samples, nullptr, "/run/nowhere/ipc.sock", "a", logger)),
              ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] plain over unix socket not yet supported)");
}

TEST_F(ForwarderTest, StreamSendsMessagesOfAtMost7735Bytes) {
  OpenUnix();
  ASSERT_TRUE(samples_.TrySend(MakeSample(3, kPast, 800)));
  samples_.Close();
  BlockOn(SendGobsToAggregator(&samples_, &exited_, address_, "qb-docdb-query", logger_));
  ExpectOneToken();
  // Records of 26 bytes: 296 fit in 7735 bytes, and the self-metric's is longer.
  ASSERT_TRUE(BlockOn(Arrived(3)));
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 3u);
  // A record takes 10 bytes and a name of 16. 16 + 296 * 26 = 7712, and one more record would make
  // 7738. The last message holds the other 208 points and the self-metric.
  EXPECT_EQ(got[0].bytes.size(), 16u + 296 * 26);
  EXPECT_EQ(got[1].bytes.size(), 16u + 296 * 26);
  auto obs = DecodeAll(got);
  ASSERT_EQ(obs.size(), 801u);
  for (size_t i = 0; i < 800; ++i) {
    ASSERT_EQ(obs[i].Name, testing::PointName("m", static_cast<int>(i)));
    ASSERT_EQ(obs[i].Host, 3u);
    ASSERT_EQ(obs[i].Timestamp, kPast);
  }
  EXPECT_EQ(obs[800].Name, "agents.qb_docdb_query.metrics_sent.count");
  // The self-metric counts the 800 points but not itself, while the log line counts 801.
  EXPECT_EQ(obs[800].Value, 800);
  const size_t bytes = got[0].bytes.size() + got[1].bytes.size() + got[2].bytes.size();
  EXPECT_EQ(Lines().back(),
            format::Sprintf("sendGobsToAggregatorStream(%s) (exiting): cntMetrics=801  "
                            "cntBytes=%d  cntWrites=3  cntWriteErrors=0 (last error: <nil>)\n",
                            address_, bytes));
}

TEST_F(ForwarderTest, StreamReconnectsWhenTheListenerComesBack) {
  OpenUnix();
  // Spawned, because the scenario has to act between one message and the next. The empty agent
  // name means there is no self-metric.
  runtime::Spawn("forwarder", SendGobsToAggregator(&samples_, &exited_, address_, "", logger_));
  BlockOn([](ForwarderTest* t) -> Task<void> {
    EXPECT_TRUE(co_await t->samples_.Send(MakeSample(1, kPast, 2)));
    EXPECT_TRUE(co_await t->Arrived(1));
    // The aggregator goes away: the next message meets a closed socket, the one after finds
    // nobody to connect to. Both are counted and dropped.
    t->capture_->CloseUnix();
    EXPECT_TRUE(co_await t->samples_.Send(MakeSample(2, kPast, 2)));
    EXPECT_TRUE(co_await t->samples_.Send(MakeSample(3, kPast, 2)));
    // Both samples must have left the queue before the listener returns, or one of them could
    // still be delivered.
    EXPECT_TRUE(co_await Eventually([t] { return t->samples_.Size() == 0; }));
    EXPECT_TRUE(t->capture_->ReopenUnix().has_value());
    EXPECT_TRUE(co_await t->samples_.Send(MakeSample(4, kPast, 2)));
    EXPECT_TRUE(co_await t->Arrived(2));
    EXPECT_TRUE(co_await t->Finish());
  }(this));
  ExpectOneToken();
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 2u);
  auto obs = DecodeAll(got);
  ASSERT_EQ(obs.size(), 4u);
  EXPECT_EQ(obs[0].Host, 1u);
  // Each message holds two observations, so index 2 starts the second one: hosts 2 and 3 are gone.
  EXPECT_EQ(obs[2].Host, 4u);
  EXPECT_EQ(capture_->Accepted(), 2);
  // The counters take in failed writes too: four samples of two metrics and 4 * 68 = 272 bytes,
  // though half of that arrived. The last error stays after a later write succeeds.
  EXPECT_EQ(Lines().back(),
            format::Sprintf("sendGobsToAggregatorStream(%s) (exiting): cntMetrics=8  "
                            "cntBytes=%d  cntWrites=4  cntWriteErrors=2 (last error: "
                            "UnixClient.Write: cannot connect)\n",
                            address_, 4 * (16 + 2 * 26)));
}

// Binary records hold names of at most 255 bytes: such an observation is left out, the rest of
// its sample still goes, and the last error tells.
TEST_F(ForwarderTest, BinaryLeavesOutNamesTooLongForARecord) {
  OpenUdp();
  Sample s = MakeSample(5, kPast, 2);
  // 12 + 300 = 312 bytes of name, over the limit of 255.
  s.Add("agents.test." + std::string(300, 'z'), 1, 'c');
  ASSERT_TRUE(samples_.TrySend(std::move(s)));
  samples_.Close();
  BlockOn(SendGobsToAggregator(&samples_, &exited_, address_, "qb-docdb-query", logger_));
  ExpectOneToken();
  ASSERT_TRUE(BlockOn(Arrived(1)));
  auto obs = DecodeAll(capture_->Arrivals());
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0].Name, "agents.test.m000");
  EXPECT_EQ(obs[1].Name, "agents.test.m001");
  // The self-metric counts all three points of the sample, the dropped one included, while
  // cntMetrics counts the three records sent.
  EXPECT_EQ(obs[2].Value, 3);
  EXPECT_NE(Lines().back().find("cntMetrics=3  "), std::string::npos);
  EXPECT_NE(Lines().back().find("(last error: dropped 1 observation(s) named longer than the 255 "
                                "bytes a binary record holds: agents.test.zzz"),
            std::string::npos);
}

// Waits until a few milliseconds into the next second and returns that second.
Task<ts::Ts> StartOfNextSecond() {
  auto next = std::chrono::ceil<std::chrono::seconds>(system_clock::now());
  // The 3 ms put the caller inside the new second but ahead of the first tick, 29 ms in.
  co_await runtime::SleepUntil(next + 3ms);
  co_return ts::Ts::FromTime(next);
}

TEST_F(ForwarderTest, PacketSpreadsASecondsSamplesOverTheWindow) {
  OpenUdp();
  runtime::Spawn("forwarder", SendGobsToAggregator(&samples_, &exited_, address_, "a", logger_));
  ts::Ts second = BlockOn([](ForwarderTest* t) -> Task<ts::Ts> {
    ts::Ts now = co_await StartOfNextSecond();
    // 11 metrics each, more than a tick's allowance: one sample per tick.
    for (uint64_t id = 1; id <= 30; ++id) {
      // TrySend does not wait, and 30 samples fit in a queue of 400, so all are queued before the
      // forwarder runs again.
      EXPECT_TRUE(t->samples_.TrySend(MakeSample(id, now, 10)));
    }
    EXPECT_TRUE(co_await t->Arrived(30));
    EXPECT_TRUE(co_await t->Finish());
    co_return now;
  }(this));
  ExpectOneToken();
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 30u);
  int moments = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    auto obs = tools::aggr_listen::DecodeBinbuf(got[i].bytes);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(obs->front().Host, i + 1);
    // Never before the window opens, and by the first tick after it closes (the slack is for a
    // loaded machine's late timers).
    EXPECT_GE(Offset(got[i], second), 29ms);
    EXPECT_LE(Offset(got[i], second), 725ms + 29ms + 250ms);
    if (i == 0 || got[i].at - got[i - 1].at > 10ms) {
      ++moments;
    }
  }
  // Ticks 29 ms apart send one each: most leave at moments of their own, not in one burst.
  EXPECT_GE(moments, 12);
  // At one sample a tick the sixteenth leaves near 16 * 29 = 464 ms; a burst at the window's
  // opening would put it near 29 ms.
  EXPECT_GE(Offset(got[15], second), 200ms);
}

TEST_F(ForwarderTest, PacketSendsLateSamplesAheadOfPendingOnes) {
  OpenUdp();
  runtime::Spawn("forwarder", SendGobsToAggregator(&samples_, &exited_, address_, "a", logger_));
  BlockOn([](ForwarderTest* t) -> Task<void> {
    ts::Ts now = co_await StartOfNextSecond();
    for (uint64_t id = 1; id <= 10; ++id) {
      EXPECT_TRUE(t->samples_.TrySend(MakeSample(id, now, 10)));
    }
    // Queued last but stamped one second earlier, so it is late and must overtake the ten that
    // wait for their ticks.
    EXPECT_TRUE(t->samples_.TrySend(MakeSample(99, now.Add(-1), 10)));
    EXPECT_TRUE(co_await t->Arrived(11));
    EXPECT_TRUE(co_await t->Finish());
  }(this));
  ExpectOneToken();
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 11u);
  auto first = tools::aggr_listen::DecodeBinbuf(got[0].bytes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->front().Host, 99u);
}

TEST_F(ForwarderTest, PacketSendsWhatIsPendingWhenTheQueueCloses) {
  OpenUdp();
  runtime::Spawn("forwarder", SendGobsToAggregator(&samples_, &exited_, address_, "a", logger_));
  BlockOn([](ForwarderTest* t) -> Task<void> {
    ts::Ts now = co_await StartOfNextSecond();
    for (uint64_t id = 1; id <= 10; ++id) {
      EXPECT_TRUE(t->samples_.TrySend(MakeSample(id, now, 10)));
    }
    // Closes the queue at once, while the window has barely begun.
    EXPECT_TRUE(co_await t->Finish());
  }(this));
  ExpectOneToken();
  ASSERT_TRUE(BlockOn(Arrived(10)));
  auto got = capture_->Arrivals();
  ASSERT_EQ(got.size(), 10u);
  // Sent in order by the drain, not one per tick over the window.
  for (size_t i = 0; i < got.size(); ++i) {
    auto obs = tools::aggr_listen::DecodeBinbuf(got[i].bytes);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(obs->front().Host, i + 1);
  }
  // One per tick would spread ten samples over 9 * 29 = 261 ms.
  EXPECT_LT(got.back().at - got.front().at, 100ms);
  // Each message has a header of 16 bytes, ten records of 26 and a self-metric of 10 + 27: 313
  // bytes and 11 metrics.
  EXPECT_EQ(Lines().back(),
            format::Sprintf("sendGobsToAggregatorPacket(%s) (exiting): cntMetrics=110  "
                            "cntBytes=%d  cntWrites=10  cntWriteErrors=0 (last error: <nil>)\n",
                            address_, 10 * (16 + 10 * 26 + 10 + 27)));
}

TEST_F(ForwarderTest, SummariesRestartTheCounters) {
  OpenUdp();
  runtime::Spawn("forwarder", SendGobsToAggregator(&samples_, &exited_, address_, "", logger_,
                                                   ForwarderOptions{.summary_period = 150ms}));
  const std::string quiet = format::Sprintf(
      "sendGobsToAggregatorPacket(%s): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
      "(last error: <nil>)\n",
      address_);
  // One record and no self-metric: 16 + 26 = 42 bytes.
  const std::string busy = format::Sprintf(
      "sendGobsToAggregatorPacket(%s): cntMetrics=1  cntBytes=42  cntWrites=1  cntWriteErrors=0 "
      "(last error: <nil>)\n",
      address_);
  BlockOn([](ForwarderTest* t, std::string quiet_line, std::string busy_line) -> Task<void> {
    EXPECT_TRUE(co_await Eventually([&] { return !t->Lines().empty(); }));
    EXPECT_EQ(t->Lines().front(), quiet_line);
    EXPECT_TRUE(t->samples_.TrySend(MakeSample(1, kPast, 1)));
    // Waits until a summary follows the busy one, so that the line after it can be read below.
    EXPECT_TRUE(co_await Eventually([&] {
      auto lines = t->Lines();
      auto it = std::find(lines.begin(), lines.end(), busy_line);
      return it != lines.end() && it + 1 != lines.end();
    }));
    auto lines = t->Lines();
    // A quiet line right after the busy one shows that the counters went back to zero.
    EXPECT_EQ(*(std::find(lines.begin(), lines.end(), busy_line) + 1), quiet_line);
    EXPECT_TRUE(co_await t->Finish());
  }(this, quiet, busy));
  ExpectOneToken();
  EXPECT_TRUE(
      Lines().back().starts_with("sendGobsToAggregatorPacket(" + address_ + ") (exiting): "));
}

}  // namespace
}  // namespace qb::core::aggregator
