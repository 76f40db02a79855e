#include "common/aggregator/aggregator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/capture.h"
#include "core/runtime/loop.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/memory_sink.h"
#include "taskstate/task_state.h"

namespace qb::common::aggregator {
namespace {

using namespace std::chrono_literals;
using core::aggregator::testing::Arrival;
using core::aggregator::testing::Capture;
using core::aggregator::testing::DecodeAll;
using core::aggregator::testing::Eventually;
using core::aggregator::testing::MakeSample;
using core::aggregator::testing::UdpAt;
using core::aggregator::testing::UnixAt;
using core::runtime::BlockOn;
using core::runtime::Task;

const core::ts::Ts kPast(1600000000);

// Captures the process-wide log for the length of a test.
class SelectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    saved_ = log::Writer();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
    log::SetLevel(log::kInfo);
  }
  void TearDown() override { log::SetWriter(saved_); }

  size_t Logged(const std::string& text) {
    auto lines = sink_->Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // Runs the selection with the forwarder behind it, sends one sample, closes the queue, and
  // waits for the exit token and the task's end. Returns how long the selection took to start
  // forwarding.
  std::chrono::nanoseconds Run(std::vector<std::string> addresses, Protocol protocol,
                               Capture* expect_at) {
    chosen_.clear();
    SampleQueue samples(400);
    ExitSignal exited(1);
    auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds took{};
    const size_t used_before = Logged("Using aggregator URI");
    core::runtime::Spawn(
        "aggregator.SendToAggregator",
        SendToAggregator(std::move(addresses), protocol, "qb-docdb-query", &samples, &exited, {},
                         [this](const std::string& address, const std::string& passed_over) {
                           chosen_.push_back(address + " after [" + passed_over + "]");
                         }));
    BlockOn(feedOne(this, &samples, &exited, expect_at, start, used_before, &took));
    EXPECT_EQ(exited.TryRecv(), std::optional<int>(1));
    EXPECT_EQ(exited.TryRecv(), std::nullopt);
    return took;
  }

  // Waits for forwarding to start, has one sample sent, then closes the queue and waits for
  // the token and the task's end.
  static Task<void> feedOne(SelectionTest* t, SampleQueue* samples, ExitSignal* exited, Capture* at,
                            std::chrono::steady_clock::time_point start, size_t used_before,
                            std::chrono::nanoseconds* took) {
    EXPECT_TRUE(co_await Eventually(
        [t, used_before] { return t->Logged("Using aggregator URI") > used_before; }));
    *took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(samples->TrySend(MakeSample(8, kPast, 2)));
    EXPECT_TRUE(co_await Eventually([at] { return !Sent(at->Arrivals()).empty(); }));
    samples->Close();
    EXPECT_TRUE(co_await Eventually([exited] {
      return exited->Size() == 1 &&
             taskstate::getState("aggregator.SendToAggregator") == "ExitedOK";
    }));
  }

  // What arrived, without the empty datagram with which the selection tries a UDP address.
  static std::vector<Arrival> Sent(std::vector<Arrival> got) {
    std::erase_if(got, [](const Arrival& a) { return a.bytes.empty() && a.error.empty(); });
    return got;
  }

  qb::testing::TempDir dir_;
  std::vector<std::string> chosen_;  // what the selection told, "address after [passed over]"
  std::shared_ptr<qb::testing::MemorySink> sink_ = std::make_shared<qb::testing::MemorySink>();
  std::shared_ptr<log::LineWriter> saved_;
};

TEST_F(SelectionTest, TriesTheUnixSocketForFourSecondsThenUsesUdp) {
  auto udp = Capture::Open(UdpAt("127.0.0.1:0"));
  ASSERT_NE(udp, nullptr);
  const std::string path = dir_ / "ipc.gob";
  auto took =
      Run({path, udp->UdpAddress(), dir_ / "never-tried.gob"}, Protocol::kBinary, udp.get());
  // Tries every 300 ms while less than 4 s have passed: the 15th, at 4.2 s, is the last.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(Logged("[INFO] pid[" + std::to_string(::getpid()) + "] Ignoring aggregator URI " +
                     path + ": UnixClient.Write: cannot connect\n"));
  // The client's error keeps no reason; the next line gives the system's.
  EXPECT_TRUE(Logged("] aggregator socket " + path + ": connect: No such file or directory\n"));
  EXPECT_TRUE(Logged("] Using aggregator URI " + udp->UdpAddress() + "\n"));
  EXPECT_EQ(Logged("never-tried"), 0u);
  EXPECT_EQ(chosen_, std::vector<std::string>{udp->UdpAddress() + " after [" + path +
                                              ": connect: No such file or directory]"});
  auto obs = DecodeAll(Sent(udp->Arrivals()));
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[2].Name, "agents.qb_docdb_query.metrics_sent.count");
  // The forwarder's summary goes through the line writer: no level tag, no process id.
  EXPECT_TRUE(
      Logged("sendGobsToAggregatorPacket(" + udp->UdpAddress() + ") (exiting): cntMetrics=3"));
}

TEST_F(SelectionTest, UsesTheFirstAddressThatWorksAtOnce) {
  struct Case {
    const char* name;
    bool unix_first;
    Protocol protocol;
  };
  const std::vector<Case> cases = {
      {"udp before a listening socket", false, Protocol::kBinary},
      {"listening socket before udp", true, Protocol::kBinary},
      {"text over udp", false, Protocol::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto udp = Capture::Open(UdpAt("127.0.0.1:0"));
    auto listening = Capture::Open(UnixAt(dir_ / "ipc.gob"));
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(listening, nullptr);
    std::vector<std::string> addresses = {udp->UdpAddress(), dir_ / "ipc.gob"};
    if (c.unix_first) {
      std::swap(addresses[0], addresses[1]);
    }
    Capture* used = c.unix_first ? listening.get() : udp.get();
    Capture* unused = c.unix_first ? udp.get() : listening.get();
    EXPECT_LT(Run(addresses, c.protocol, used), 2s);
    EXPECT_EQ(Logged("] Using aggregator URI " + addresses[0] + "\n"), 1u);
    EXPECT_EQ(chosen_, std::vector<std::string>{addresses[0] + " after []"});
    EXPECT_EQ(unused->Count(), 0u);
    EXPECT_EQ(unused->Accepted(), 0);
    auto sent = Sent(used->Arrivals());
    ASSERT_EQ(sent.size(), 1u);
    if (c.protocol == Protocol::kText) {
      EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()),
                "8 agents.test.m000 0 c\n8 agents.test.m001 1 c\n"
                "8 agents.qb_docdb_query.metrics_sent.count 2 c\n");
    } else {
      EXPECT_EQ(DecodeAll(sent).size(), 3u);
    }
  }
}

TEST(SelectionDeathTest, NoAddressLeftEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SampleQueue samples(1);
  ExitSignal exited(1);
  EXPECT_EXIT(BlockOn(SendToAggregator({}, Protocol::kBinary, "a", &samples, &exited)),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

}  // namespace
}  // namespace qb::common::aggregator
