#include "core/signals/signals.h"

#include <csignal>
#include <optional>
#include <utility>

#include "core/base/panic.h"

namespace qb::core::signals {

Listener& Listener::Default() {
  // Never destroyed: the serving task waits on it until the process ends.
  static auto* listener = new Listener();
  return *listener;
}

runtime::Task<void> Listener::HandleStandardSignals(Handler handler) {
  // Every task runs on the loop thread, so the check and the install cannot interleave with
  // another caller's.
  if (waiter_) {
    throw Panic("HandleStandardSignals called twice");
  }
  waiter_ =
      std::make_unique<runtime::SignalWaiter>(std::initializer_list<int>{SIGHUP, SIGINT, SIGTERM});
  return serve(waiter_.get(), std::move(handler));
}

void Listener::StopServingForTest() {
  if (waiter_) {
    waiter_->Queue().Close();
  }
}

runtime::Task<void> Listener::serve(runtime::SignalWaiter* waiter, Handler handler) {
  while (std::optional<int> signal = co_await waiter->Queue().Recv()) {
    co_await handler(*signal);
  }
}

runtime::Task<void> HandleStandardSignals(Handler handler) {
  return Listener::Default().HandleStandardSignals(std::move(handler));
}

}  // namespace qb::core::signals
