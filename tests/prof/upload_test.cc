// The profiling loop against the stand-in API: a failed upload gives one warning and the next
// pass goes on; read-only mode reports success without a request; each upload is a whole profile.

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "core/runtime/loop.h"
#include "log/log.h"
#include "prof/prof.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/memory_sink.h"
#include "support/pprof.h"
#include "xnet/http.h"
#include "xnet/tls.h"

namespace qb::prof {
namespace {

using qb::testing::ApiStandin;
using std::chrono::seconds;

const char kGoroutineTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/profiles/goroutine";

class ProfileUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_writer_ = log::Writer();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
  }
  void TearDown() override {
    log::SetWriter(saved_writer_);
    xnet::http::SetDefaultTransport(std::make_shared<xnet::http::logTransport>());
  }

  void start(std::string rules) {
    ApiStandin::Options standin;
    standin.rules = std::move(rules);
    standin_ = std::make_unique<ApiStandin>(standin);
    ASSERT_TRUE(standin_->Up()) << standin_->Output();
    xnet::http::TransportOptions options;
    options.tls = *xnet::TlsConfig::Make(xnet::TlsOptions{standin_->CertPem()});
    xnet::http::SetDefaultTransport(std::make_shared<xnet::http::logTransport>(options));
    api::SetBaseURI(standin_->BaseUri() + "/api");
    client_ = api::NewClient("tok-123", registry_);
  }

  // The log's messages that contain text, in order.
  std::vector<std::string> lines(const std::string& text) {
    // Matching is by plain substring, so the wording matters: "sent goroutine profile" matches
    // neither "will send goroutine profile" nor "error sending goroutine profile", and counting it
    // counts successes alone.
    std::vector<std::string> out;
    for (const std::string& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  // Runs the loop until cond holds or limit passes.
  bool runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    // The deadline is tested inside the loop's own predicate, which ends the run even when cond
    // never holds. cond may be called many times, including once more after the loop, so it should
    // have no side effects.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    core::runtime::Loop::Default().RunUntil([&] {
      timed_out = std::chrono::steady_clock::now() > deadline;
      return cond() || timed_out;
    });
    return cond();
  }

  std::shared_ptr<qb::testing::MemorySink> sink_ = std::make_shared<qb::testing::MemorySink>();
  std::shared_ptr<log::LineWriter> saved_writer_;
  api::ClientRegistry registry_;
  std::unique_ptr<ApiStandin> standin_;
  std::shared_ptr<api::Client> client_;
};

// Profile is expected to loop for ever, so coming back at all is a failure, even with a success
// status. The parameters are taken by value because the coroutine keeps its own copies after the
// spawning statement has ended.
core::runtime::Task<void> runProfile(std::shared_ptr<api::Client> client, std::string option) {
  Status ended = co_await Profile(std::move(client), 42, "qb-docdb-query", std::move(option));
  ADD_FAILURE() << "Profile returned: " << (ended ? "<nil>" : ended.error().message());
}

TEST_F(ProfileUploadTest, AFailedUploadWarnsOnceAndTheNextPassGoesOn) {
  // With "times" at 1 the 503 answers just the first upload, and later passes get through.
  start(R"([{"method": "POST", "path": "/v2/hosts/42/agents/qb-docdb-query/profiles/goroutine",
             "status": 503, "times": 1}])");
  core::runtime::Spawn("prof.Profile", runProfile(client_, "goroutine/1s"));
  // Two successes rather than one show that the loop keeps its rhythm after the failed pass.
  ASSERT_TRUE(runUntil([&] { return lines("sent goroutine profile").size() >= 2; }, seconds(20)))
      << standin_->Output();

  EXPECT_EQ(lines("will send goroutine profile every 1s"),
            std::vector<std::string>{"[INFO] pid[" + std::to_string(getpid()) +
                                     "] will send goroutine profile every 1s\n"});
  const std::vector<std::string> warnings = lines("error sending");
  ASSERT_EQ(warnings.size(), 1u);
  // Calling rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(warnings[0].rfind("[WARN] pid[", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("] error sending goroutine profile: HTTP Status Code: 503 "),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(lines("sent goroutine profile")[0],
            "[INFO] pid[" + std::to_string(getpid()) + "] sent goroutine profile\n");

  // Every upload is one whole profile that the reader takes, listing the task that wrote it.
  std::vector<nlohmann::json> uploads;
  for (const nlohmann::json& r : standin_->Requests()) {
    if (r["target"] == kGoroutineTarget) {
      uploads.push_back(r);
    }
  }
  // One refused upload plus at least two accepted ones make three. More may have arrived before
  // the loop stopped, hence no exact count.
  ASSERT_GE(uploads.size(), 3u);
  qb::testing::TempDir dir;
  qb::testing::Pprof pprof;
  const std::string path = dir / "goroutine.pb.gz";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before pprof opens it.
  std::ofstream(path, std::ios::binary)
      << qb::testing::DecodeBase64(uploads.back()["json"].get<std::string>());
  qb::testing::ProcessResult traces = pprof.Run({"-traces", path});
  ASSERT_EQ(traces.exit_code, 0) << traces.err;
  EXPECT_NE(traces.out.find("prof.Profile"), std::string::npos) << traces.out;
  EXPECT_NE(traces.out.find("qb::prof::Profile"), std::string::npos) << traces.out;
  // The writing task's own sample: its thread's stack ends at its own function, which is listed
  // once, and the loop below it is not.
  size_t own_samples = 0;
  // Cuts the output at pprof's separator lines. Searching from at + 1 steps past the separator
  // that opens the current piece. With separators at 120 and 300 the pieces are [0, 120), [120,
  // 300) and [300, end); in the last one npos makes substr take the rest.
  for (size_t at = 0; at < traces.out.size();) {
    const size_t next = traces.out.find("-----------+", at + 1);
    const std::string sample = traces.out.substr(at, next == std::string::npos ? next : next - at);
    at = next == std::string::npos ? traces.out.size() : next;
    // This is the dotted name given to Spawn, not the C++ function, which is spelled with colons.
    // It picks out the task's own sample.
    if (sample.find("prof.Profile") == std::string::npos) {
      continue;
    }
    ++own_samples;
    const std::regex profile_frame(R"(qb::prof::Profile\b)");
    // Counts matches by the distance between regex iterators. The word boundary keeps longer names
    // that start with Profile out of the count.
    const auto profile_frames = static_cast<size_t>(std::distance(
        std::sregex_iterator(sample.begin(), sample.end(), profile_frame), std::sregex_iterator()));
    EXPECT_EQ(profile_frames, 1u) << sample;
    EXPECT_EQ(sample.find("Loop::RunUntil"), std::string::npos) << sample;
  }
  EXPECT_EQ(own_samples, 1u) << traces.out;
}

TEST_F(ProfileUploadTest, ReadOnlyModeReportsSuccessWithoutARequest) {
  start("[]");
  // Set before the task is spawned, so the very first pass already runs in read-only mode.
  client_->SetReadOnly(true);
  core::runtime::Spawn("prof.Profile", runProfile(client_, "threadcreate/1s"));
  ASSERT_TRUE(
      runUntil([&] { return lines("sent threadcreate profile").size() >= 2; }, seconds(20)));
  EXPECT_TRUE(lines("error sending threadcreate").empty());
  // Checked after two reported successes, so an empty request list means those passes sent
  // nothing, rather than that no pass had run.
  EXPECT_TRUE(standin_->Requests().empty());
}

}  // namespace
}  // namespace qb::prof
