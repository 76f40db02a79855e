// The health line of the service's status: what it says after successes and failures, that it
// changes only when its facts do (so a check-in a minute costs at most a datagram a minute), and
// that an error can neither show a secret nor break out of its STATUS= line.

#include "notify/status_line.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qb::notify {
namespace {

constexpr int64_t k2026 = 1797422400;  // 2026-12-16 12:00:00 UTC

TEST(StatusLineTest, TellsTheCheckinsAndTheAggregator) {
  StatusLine line("qb-docdb-query 1.8.283, host 42", {"tok-secret"});
  EXPECT_EQ(line.Text(),
            "qb-docdb-query 1.8.283, host 42: no check-in yet; aggregator not chosen yet");

  line.CheckinFailed(k2026, "dial tcp 10.0.0.1:443: connect: connection refused");
  line.CheckinFailed(k2026 + 60, "HTTP Status Code: 503 Service Unavailable [sending 300 bytes]");
  line.AggregatorChosen("127.0.0.1:8034", "/run/a.sock: connect: Permission denied");
  // Failing since the first failure of the spell, with the last error.
  EXPECT_EQ(line.Text(),
            "qb-docdb-query 1.8.283, host 42: check-ins failing since 2026-12-16 12:00:00 UTC "
            "(last success never): HTTP Status Code: 503 Service Unavailable [sending 300 bytes]; "
            "aggregator over UDP 127.0.0.1:8034 (passed over /run/a.sock: connect: Permission "
            "denied)");

  line.CheckinSucceeded(k2026 + 120);
  line.AggregatorChosen("/run/quorbit/ipc.gob", "");
  EXPECT_EQ(line.Text(),
            "qb-docdb-query 1.8.283, host 42: checked in 2026-12-16 12:02:00 UTC; aggregator over "
            "Unix socket /run/quorbit/ipc.gob");

  // A new spell starts at its own first failure and remembers the success before it.
  line.CheckinFailed(k2026 + 180, "http status 204 204 No Content");
  EXPECT_EQ(line.Text(),
            "qb-docdb-query 1.8.283, host 42: check-ins failing since 2026-12-16 12:03:00 UTC "
            "(last success 2026-12-16 12:02:00 UTC): http status 204 204 No Content; aggregator "
            "over Unix socket /run/quorbit/ipc.gob");
}

TEST(StatusLineTest, ChangesOnlyWhenItsTextDoes) {
  StatusLine line("agent", {});
  ASSERT_NE(line.Changed(), std::nullopt);  // the first line is always news
  EXPECT_EQ(line.Changed(), std::nullopt);

  // Success each minute: one new line each.
  line.CheckinSucceeded(k2026);
  EXPECT_NE(line.Changed(), std::nullopt);
  line.CheckinSucceeded(k2026);
  EXPECT_EQ(line.Changed(), std::nullopt);
  line.CheckinSucceeded(k2026 + 60);
  EXPECT_NE(line.Changed(), std::nullopt);

  // The same failure minute after minute: one line for the whole spell.
  line.CheckinFailed(k2026 + 120, "HTTP Status Code: 401 Unauthorized [sending 9 bytes]");
  EXPECT_NE(line.Changed(), std::nullopt);
  for (int64_t minute = 3; minute < 10; ++minute) {
    line.CheckinFailed(k2026 + minute * 60, "HTTP Status Code: 401 Unauthorized [sending 9 bytes]");
    EXPECT_EQ(line.Changed(), std::nullopt) << minute;
  }
  line.CheckinFailed(k2026 + 600, "HTTP Status Code: 403 Forbidden [sending 9 bytes]");
  EXPECT_NE(line.Changed(), std::nullopt);
}

TEST(StatusLineTest, ErrorsShowNoSecretAndStayOnOneLine) {
  struct Case {
    const char* name;
    std::string error;
    std::string shown;
  };
  const Case cases[] = {
      {"token quoted", "unexpected answer for token tok-secret",
       "unexpected answer for token <sensitive>"},
      {"proxy password in a quoted URL",
       "proxyconnect tcp: Get \"http://user:p@ss@proxy:3128\": refused",
       "proxyconnect tcp: Get \"http://xxxxx@proxy:3128\": refused"},
      {"user information without a scheme", "dial u:pw@proxy:1080 failed",
       "dial xxxxx@proxy:1080 failed"},
      {"newline that would start an assignment", "bad\nMAINPID=1\r\x01", "bad MAINPID=1  "},
      {"long error cut on a character boundary",
       std::string(239, 'a') + "\xc3\xa9" + std::string(50, 'b'), std::string(239, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusLine line("agent", {"tok-secret"});
    line.CheckinFailed(k2026, c.error);
    const std::string text = line.Text();
    const std::string lead =
        "agent: check-ins failing since 2026-12-16 12:00:00 UTC (last success never): ";
    ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
    EXPECT_EQ(text.substr(lead.size()), c.shown + "; aggregator not chosen yet");
  }
  // The aggregator's reason passes through the same cleaning.
  StatusLine line("agent", {"tok-secret"});
  line.AggregatorChosen("127.0.0.1:8034", "/run/a.sock: connect\nREADY=1");
  EXPECT_EQ(line.Text(),
            "agent: no check-in yet; aggregator over UDP 127.0.0.1:8034 (passed over "
            "/run/a.sock: connect READY=1)");
}

}  // namespace
}  // namespace qb::notify
