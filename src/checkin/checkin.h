#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "taskstate/task_state.h"

namespace qb::checkin {

// Tells the API that the agent for a host is alive: the agent's status record (process, version,
// revision, start) with every task's state, sent on demand and then about once a minute, at a
// second of the minute that depends on the token, the host and the minute, so that hosts spread
// over the minute while each keeps its own place. A failed check-in is logged and waits for the
// next one. Loop thread; the clock is a parameter so that tests can fix the schedule.
class Reporter {
 public:
  using Clock = std::function<core::ts::Ts()>;
  // What became of one check-in, for whoever shows the agent's health: no error when the API
  // answered 200, otherwise the error as the log line gives it.
  struct Outcome {
    core::ts::Ts at;
    std::optional<std::string> error;
  };
  using Observer = std::function<void(const Outcome&)>;

  explicit Reporter(taskstate::Registry& registry = taskstate::DefaultRegistry(),
                    Clock now = &core::ts::Ts::Now);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Once, before any check-in. The revision is what follows the build version's last blank
  // (none when the version has no blank after its first character).
  void Setup(std::string name, std::string version, const std::string& build_version,
             std::shared_ptr<api::Client> client);
  // One check-in now, logged as "checkin OK" or as why it failed.
  core::runtime::Task<void> Send(uint64_t host_id);
  // Checks in at the first tick, then at the first tick at or after each next due second.
  // Returns when the tick queue is closed, which must outlive it.
  core::runtime::Task<void> SendLoop(std::string api_token, uint64_t host_id,
                                     core::polytick::TickQueue* ticks);

  // Called after every check-in, on the loop thread; replaces any earlier observer.
  void OnOutcome(Observer observer) { observer_ = std::move(observer); }

  // The stored record (its Tasks are always empty: each check-in fills its own copy).
  const api::AgentStatus& Status() const { return status_; }

 private:
  taskstate::Registry& registry_;
  Clock now_;
  api::AgentStatus status_;
  std::shared_ptr<api::Client> client_;
  std::string name_;
  Observer observer_;
};

// The agent's reporter, on the agent's task-state registry; never destroyed.
Reporter& DefaultReporter();

// The operations on the agent's reporter.
void Setup(std::string name, std::string version, const std::string& build_version,
           std::shared_ptr<api::Client> client);
core::runtime::Task<void> Send(uint64_t host_id);
core::runtime::Task<void> SendLoop(std::string api_token, uint64_t host_id,
                                   core::polytick::TickQueue* ticks);
void OnOutcome(Reporter::Observer observer);

// Posts the "Agent Startup" event ("<name> starting version <version>") and logs whether it
// went.
core::runtime::Task<void> SendStartupEvent(std::shared_ptr<api::Client> client, uint64_t host_id,
                                           std::string name, std::string version);
// Posts the "Agent Shutdown" event with the given message; logs only a failure.
core::runtime::Task<void> SendShutdownEvent(std::shared_ptr<api::Client> client, uint64_t host_id,
                                            std::string message);

}  // namespace qb::checkin
