// The stand-in API's control endpoints and its plain defaults, as the demo and later end-to-end
// tests drive it: rules added while it runs go first and run out after their count, the
// recorded requests can be read back and cleared, and unknown paths get 404.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/loop.h"
#include "support/api_standin.h"
#include "xnet/http.h"

namespace qb {
namespace {

using core::runtime::BlockOn;
using nlohmann::json;

class ApiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiStandin::Options o;
    o.plain = true;
    o.rules = R"([{"path": "/v2/events", "status": 500}])";
    standin_ = std::make_unique<testing::ApiStandin>(o);
    ASSERT_TRUE(standin_->Up()) << standin_->Output();
  }

  xnet::http::Response call(std::string method, std::string path, std::string body = "") {
    xnet::http::Request r;
    r.method = std::move(method);
    r.url = standin_->BaseUri() + path;
    r.body = std::move(body);
    auto got = BlockOn(client_.Do(r));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : xnet::http::Response{};
  }

  std::unique_ptr<testing::ApiStandin> standin_;
  xnet::http::Client client_;
};

TEST_F(ApiStandinTest, IsScriptedAndQueriedWhileItRuns) {
  EXPECT_EQ(call("POST", "/api/v2/events", "{}").status_code, 500);
  EXPECT_EQ(call("POST", "/_standin/rules",
                 R"({"method": "POST", "path": "/v2/events", "status": 202, "times": 1})")
                .status_code,
            200);
  EXPECT_EQ(call("POST", "/api/v2/events", "{}").status_code, 202);
  EXPECT_EQ(call("POST", "/api/v2/events", "{}").status_code, 500);
  EXPECT_EQ(call("POST", "/_standin/rules", R"({"no": "path"})").status_code, 400);

  xnet::http::Response listed = call("GET", "/_standin/requests");
  json requests = json::parse(listed.body);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["status"], 202);
  EXPECT_EQ(requests[1]["scripted"], true);
  EXPECT_EQ(requests[1]["json"], json::object());

  EXPECT_EQ(
      call("POST", "/_standin/rules", R"({"path": "/v2/hosts/7/*", "status": 503})").status_code,
      200);
  EXPECT_EQ(call("DELETE", "/_standin/rules?path=/v2/events").status_code, 200);
  EXPECT_EQ(call("POST", "/v2/events", "{}").status_code, 200);
  EXPECT_EQ(call("GET", "/v2/hosts/7/agents/a/config").status_code, 503);
  EXPECT_EQ(call("DELETE", "/_standin/rules").status_code, 200);
  EXPECT_EQ(call("POST", "/v2/events", "{}").status_code, 200);
  EXPECT_EQ(call("GET", "/v2/hosts/1/agents/a/config").body, "{}");
  EXPECT_EQ(call("GET", "/v2/unknown").status_code, 404);
  EXPECT_EQ(call("DELETE", "/_standin/requests").status_code, 200);
  EXPECT_EQ(json::parse(call("GET", "/_standin/requests").body).size(), 0u);
  // The record file keeps everything, the control requests aside.
  EXPECT_EQ(standin_->Requests().size(), 8u);
}

// The faults a soak schedules: a reset in the middle of an answer is an error for the client, not
// a short answer; a trickling body keeps coming until the client gives up.
TEST_F(ApiStandinTest, ResetsAndTricklesWhenARuleSaysSo) {
  EXPECT_EQ(call("POST", "/_standin/rules",
                 R"([{"path": "/v2/reset", "endless_body": true, "reset": true, "body": "{"},
                     {"path": "/v2/trickle", "endless_body": true, "trickle_ms": 5}])")
                .status_code,
            200);
  xnet::http::Request r;
  r.method = "GET";
  r.url = standin_->BaseUri() + "/v2/reset";
  auto reset = BlockOn(client_.Do(r));
  EXPECT_FALSE(reset) << reset->status_code;

  r.url = standin_->BaseUri() + "/v2/trickle";
  xnet::http::Client limited(
      xnet::http::ClientOptions{.transport = nullptr, .timeout = std::chrono::milliseconds(300)});
  auto trickled = BlockOn(limited.Do(r));
  ASSERT_FALSE(trickled);
  EXPECT_NE(trickled.error().message().find("http: request timed out"), std::string::npos)
      << trickled.error().message();
}

}  // namespace
}  // namespace qb
