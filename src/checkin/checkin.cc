/*
 * Fills the agent's status record once, then posts a copy of it with fresh task states at each
 * check-in and hands the outcome to an observer. Setup must run before Send, which SendLoop
 * repeats as ticks arrive and its due time passes. The free functions forward to one process-wide
 * Reporter, except those for the startup and shutdown events, which take their own client and need
 * no Setup.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <ctime>
#include <optional>
#include <utility>

#include "core/base/check.h"
#include "core/format/format.h"
#include "core/ident/ident.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qb::checkin {

using core::runtime::Task;
using core::ts::Ts;

namespace {

// Cuts at the last blank: "1.4.0 ab12cd" gives "ab12cd". A trailing blank gives "", since substr
// may start at the very end.
std::string shaOf(const std::string& build_version) {
  size_t blank = build_version.rfind(' ');
  if (blank == std::string::npos || blank == 0) {
    return "";
  }
  return build_version.substr(blank + 1);
}

// "2020-09-13 12:28:00 +0000 UTC"
std::string utcText(Ts t) {
  auto seconds = static_cast<time_t>(t.Seconds());
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  // A four-digit year makes 29 characters, so 40 leaves room; strftime returns 0 when the text
  // does not fit, which would give an empty string.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &utc);
  return std::string(text, n);
}

api::Event agentEvent(uint64_t host_id, std::string type, std::string message) {
  api::Event event;
  event.Start = Ts::Now().Seconds();
  event.UUID = core::uuid::Rand();
  event.Host = host_id;
  event.Type = std::move(type);
  event.Level = "info";
  event.Message = std::move(message);
  return event;
}

}  // namespace

Reporter::Reporter(taskstate::Registry& registry, Clock now)
    : registry_(registry), now_(std::move(now)) {}

void Reporter::Setup(std::string name, std::string version, const std::string& build_version,
                     std::shared_ptr<api::Client> client) {
  // One reading for both fields, so Started and Ts agree until the first check-in moves Ts on.
  Ts now = now_();
  status_ = api::AgentStatus{};
  status_.Pid = ::getpid();
  status_.Version = std::move(version);
  status_.Started = now.Seconds();
  status_.Sha = shaOf(build_version);
  status_.Ts = now.Seconds();
  client_ = std::move(client);
  name_ = std::move(name);
}

Task<void> Reporter::Send(uint64_t host_id) {
  QB_CHECK(client_ != nullptr);
  status_.Ts = now_().Seconds();
  api::AgentStatus status = status_;
  status.Tasks = registry_.Statuses();
  api::CallResult result = co_await client_->Agents.CheckIn(host_id, name_, std::move(status));
  // The clock is read again after the await: the outcome carries the time the call ended,
  // status_.Ts the time it began.
  Outcome outcome{now_(), std::nullopt};
  if (result.error) {
    log::Warnln("checkin failed:", *result.error);
    outcome.error = result.error->message();
  } else if (!result.response || result.response->StatusCode != 200) {
    // A result with neither error nor response fails as well, shown as status 0 with an empty
    // status line.
    int code = result.response ? result.response->StatusCode : 0;
    std::string status_line = result.response ? result.response->Status : std::string();
    log::Println("checkin failed with http status", code, status_line);
    outcome.error = core::format::Sprintf("http status %d %s", code, status_line);
  } else {
    log::Println("checkin OK");
  }
  if (observer_) {
    observer_(outcome);
  }
}

Task<void> Reporter::SendLoop(std::string api_token, uint64_t host_id,
                              core::polytick::TickQueue* ticks) {
  // The low 32 bits of the identifier, as the salt takes them.
  const auto seed = static_cast<uint32_t>(
      core::ident::IDFromString(core::format::Sprintf("%s:%d", api_token, host_id)));
  // Empty until the first check-in, which is what lets the first tick through.
  std::optional<Ts> due;
  while (std::optional<core::polytick::TickTime> tick = co_await ticks->Recv()) {
    if (due && Ts::FromTime(*tick) < *due) {
      continue;
    }
    co_await Send(host_id);
    // Counted from the end of the check-in, so a slow one moves the next due time on instead of
    // leaving a backlog. One that ends at 12:00:20 gives 12:01:00 here, and the due time is picked
    // from there.
    Ts minute_start = now_().Ceil(60);
    due = minute_start.RandomlyWithinNext(60, seed);
    log::Debugln("\tCheckin done! Go again at", utcText(*due));
  }
}

Reporter& DefaultReporter() {
  // Left on the heap for good, because the tasks handed out below keep using the reporter while
  // they run.
  static auto* reporter = new Reporter();
  return *reporter;
}

void Setup(std::string name, std::string version, const std::string& build_version,
           std::shared_ptr<api::Client> client) {
  DefaultReporter().Setup(std::move(name), std::move(version), build_version, std::move(client));
}

Task<void> Send(uint64_t host_id) { return DefaultReporter().Send(host_id); }

Task<void> SendLoop(std::string api_token, uint64_t host_id, core::polytick::TickQueue* ticks) {
  return DefaultReporter().SendLoop(std::move(api_token), host_id, ticks);
}

void OnOutcome(Reporter::Observer observer) { DefaultReporter().OnOutcome(std::move(observer)); }

Task<void> SendStartupEvent(std::shared_ptr<api::Client> client, uint64_t host_id, std::string name,
                            std::string version) {
  api::Event event = agentEvent(host_id, "Agent Startup",
                                core::format::Sprintf("%s starting version %s", name, version));
  // The event lives in the coroutine's frame, so the pointer stays valid while the call is
  // suspended.
  api::CallResult result = co_await client->Events.Create(&event);
  if (result.ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

Task<void> SendShutdownEvent(std::shared_ptr<api::Client> client, uint64_t host_id,
                             std::string message) {
  log::Println("sending shutdown event");
  api::Event event = agentEvent(host_id, "Agent Shutdown", std::move(message));
  api::CallResult result = co_await client->Events.Create(&event);
  if (!result.ok()) {
    log::Println("could not send shutdown event:", *result.error);
  }
}

}  // namespace qb::checkin
