#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "core/runtime/task.h"
#include "core/signals/signals.h"

namespace qb::signals {

// What the clean-up hook is doing now, recorded by the hook and read by the termination handler
// when the hook runs out of time, to name the step it was stuck in. Both run on the loop thread,
// so a read never meets a write half done.
class Step {
 public:
  void Record(std::string text);
  // A value whose text form is made only when the step is read.
  void RecordValue(std::function<std::string()> text_form);
  // The recorded step's text; "<nil>" while nothing has been recorded. Raises whatever a
  // recorded text form raises.
  std::string Text() const;

 private:
  std::function<std::string()> text_form_;
};

// The entry's clean-up at termination: gets the signal and the step slot and returns true when
// it finished properly. It is kept for the life of the process, so a lambda coroutine's
// captures stay valid while its task runs.
using CleanupHook =
    std::function<core::runtime::Task<bool>(int signal, std::shared_ptr<Step> step)>;

// Posts the shutdown event with the given message to the API, logging its own failures.
using ShutdownEventSender = std::function<core::runtime::Task<void>(std::string message)>;

struct HandlerOptions {
  // How long the shutdown event and the clean-up together may take before the process ends
  // anyway.
  std::chrono::nanoseconds limit = std::chrono::milliseconds(5500);
  // Ends the process; it returns only where a test stands in for it.
  std::function<void(int code)> exit;
};

// "hangup", "interrupt" and "terminated" for the three termination signals.
std::string SignalDescription(int signal);

// The agent's termination handler. On a signal it posts the shutdown event and runs the clean-up
// hook (if any) side by side, waits for both for at most options.limit, logs one closing line
// whose tags say how each went, and ends the process with code 0, abandoning whatever is still
// running. A failure raised by the hook is caught and logged; the exit goes on.
core::signals::Handler MakeHandler(ShutdownEventSender send_event, std::string name,
                                   std::string version, CleanupHook cleanup,
                                   HandlerOptions options = {});

// Installs the process-wide signal listener with the agent's handler (and a fresh step slot),
// then serves signals on the returned task for the rest of the process. Run it as a task of its
// own; the listener is in place as soon as this returns.
core::runtime::Task<void> HandleStandardSignals(ShutdownEventSender send_event, std::string name,
                                                std::string version, CleanupHook cleanup);

// The agent's form: the shutdown event goes to the API through client, for host_id.
core::runtime::Task<void> HandleStandardSignals(std::shared_ptr<api::Client> client,
                                                uint64_t host_id, std::string name,
                                                std::string version, CleanupHook cleanup);

}  // namespace qb::signals
