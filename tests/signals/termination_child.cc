// A process that ends the way the agent does: the termination handler over the real signal
// listener and the real exit, with a shutdown-event peer and a clean-up hook that either finish
// at once or never. Usage: termination_child answers|hangs clean|hangs
#include <unistd.h>

#include <memory>
#include <string>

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
  bool event_hangs = std::string(argv[1]) == "hangs";
  bool cleanup_hangs = std::string(argv[2]) == "hangs";
  qb::core::runtime::Spawn(
      "signals",
      qb::signals::HandleStandardSignals(
          [event_hangs](std::string message) { return sendEvent(event_hangs, std::move(message)); },
          "qb-docdb-query", "1.8.283",
          [cleanup_hangs](int /*signal*/, std::shared_ptr<qb::signals::Step> step) {
            return cleanup(cleanup_hangs, std::move(step));
          }));
  // The listener is in place once HandleStandardSignals has returned.
  const char ready[] = "ready\n";
  if (::write(1, ready, sizeof ready - 1) < 0) {
    return 2;
  }
  qb::core::runtime::Loop::Default().Run();
  return 1;
}
