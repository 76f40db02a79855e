#pragma once

#include <functional>
#include <memory>

#include "core/runtime/signals.h"
#include "core/runtime/task.h"

namespace qb::core::signals {

// What the listener calls for each termination signal, on the listener's task; the listener
// takes the next signal only after the returned task has finished.
using Handler = std::function<runtime::Task<void>(int signal)>;

// The process's one listener for SIGHUP, SIGINT and SIGTERM. Installing it replaces the signals'
// default effect (ending the process at once) with a queue of one on the loop: a signal that
// arrives while another is still waiting to be taken is dropped, since all the process needs to
// know is that termination was asked for. Loop thread only.
//
// The agent uses the process-wide one (Default); a test may make its own, since delivery to one
// listener does not take the signal away from another.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static Listener& Default();

  // Installs the listener at once, in the caller, so that no signal that arrives before the
  // returned task first runs takes the default effect; then the task serves the signals for the
  // rest of the process and does not return. Raises Panic("HandleStandardSignals called twice")
  // when the listener is already installed: two handlers racing to end the process is a bug.
  runtime::Task<void> HandleStandardSignals(Handler handler);

  // Lets the serving task return once the handler in progress, if any, has finished; the
  // listener stays installed, its signals still queued and dropped.
  void StopServingForTest();

 private:
  static runtime::Task<void> serve(runtime::SignalWaiter* waiter, Handler handler);

  std::unique_ptr<runtime::SignalWaiter> waiter_;
};

// HandleStandardSignals on the process-wide listener.
runtime::Task<void> HandleStandardSignals(Handler handler);

}  // namespace qb::core::signals
