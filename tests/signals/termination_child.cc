// A process that ends the way the agent does: the termination handler over the real signal
// listener and the real exit, with a clean-up hook that finishes at once or never, and a
// shutdown event that finishes at once, never, or goes to an API.
// Usage: termination_child answers|hangs|<API base URI> clean|hangs
#include <unistd.h>

#include <memory>
#include <string>

#include "api-client/client.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "signals/signals.h"

namespace {

using qb::core::runtime::Event;
using qb::core::runtime::Task;

Event never;

Task<void> sendEvent(bool hangs, std::string /*message*/) {
  if (hangs) {
    co_await never.Wait();
  }
}

Task<bool> cleanup(bool hangs, std::shared_ptr<qb::signals::Step> step) {
  step->Record("sendToAggrExited");
  if (hangs) {
    co_await never.Wait();
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  std::string event_peer = argv[1];
  bool cleanup_hangs = std::string(argv[2]) == "hangs";
  auto hook = [cleanup_hangs](int /*signal*/, std::shared_ptr<qb::signals::Step> step) {
    return cleanup(cleanup_hangs, std::move(step));
  };
  if (event_peer == "answers" || event_peer == "hangs") {
    bool event_hangs = event_peer == "hangs";
    qb::core::runtime::Spawn("signals", qb::signals::HandleStandardSignals(
                                            [event_hangs](std::string message) {
                                              return sendEvent(event_hangs, std::move(message));
                                            },
                                            "qb-docdb-query", "1.8.283", hook));
  } else {
    qb::api::SetBaseURI(event_peer);
    qb::core::runtime::Spawn("signals",
                             qb::signals::HandleStandardSignals(qb::api::NewClient("tok-123"), 42,
                                                                "qb-docdb-query", "1.8.283", hook));
  }
  // The listener is in place once HandleStandardSignals has returned; readiness is told from
  // inside the loop, so that the test's signal finds the loop waiting in the kernel. Under the
  // thread sanitizer a signal that arrives outside such a wait is held back for later, and one
  // held back while the loop starts was seen lost (about once in two hundred starts).
  qb::core::runtime::Loop::Default().Post([] {
    const char ready[] = "ready\n";
    if (::write(1, ready, sizeof ready - 1) < 0) {
      ::_exit(2);
    }
  });
  qb::core::runtime::Loop::Default().Run();
  return 1;
}
