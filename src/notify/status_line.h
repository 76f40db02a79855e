#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::notify {

// The agent's health as one line for the service manager's status ("systemctl status"): when
// the last check-in went through, or since when check-ins have failed and the last error, and
// how the aggregator is reached. The check-in loop and the forwarder report facts; the agent
// sends Text() when Changed() says it differs from what was sent last. A check-in a minute
// changes it at most once a minute, a failure that repeats itself not at all. Times are Unix
// seconds, shown in UTC. Loop thread; no I/O.
class StatusLine {
 public:
  // head leads the line ("qb-docdb-query 1.8.283, host 42"); secrets are texts that never
  // appear in it (the API token), wherever an error quotes them.
  StatusLine(std::string head, std::vector<std::string> secrets);

  void CheckinSucceeded(int64_t at);
  void CheckinFailed(int64_t at, std::string_view error);
  // The forwarder's address: one starting with '/' is the Unix socket, any other UDP.
  // passed_over is why earlier addresses were given up, when they were ("/run/a.sock: connect:
  // Permission denied"), shown so that a fall-back to UDP explains itself.
  void AggregatorChosen(std::string_view address, std::string_view passed_over);

  std::string Text() const;
  // Text() when it differs from the text Changed() last returned; nothing otherwise.
  std::optional<std::string> Changed();

 private:
  std::string clean(std::string_view text) const;

  std::string head_;
  std::vector<std::string> secrets_;
  std::optional<int64_t> last_ok_;
  std::optional<int64_t> failing_since_;  // the first failure after the last success
  std::string last_error_;
  std::string aggregator_ = "aggregator not chosen yet";
  std::string taken_;
};

}  // namespace qb::notify
