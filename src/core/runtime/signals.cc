/*
 * Feeds process signals from an Asio signal set into the waiter's queue, from which Next takes
 * them. Each wait delivers one signal, so the handler starts another after every delivery.
 */
#include "core/runtime/signals.h"

#include <boost/asio/signal_set.hpp>

#include "core/runtime/asio_bridge.h"

namespace qb::core::runtime {

struct SignalWaiter::Impl {
  explicit Impl(SignalWaiter* w) : owner(w), set(IoContext()) {}
  SignalWaiter* owner;
  asio::signal_set set;
};

SignalWaiter::SignalWaiter(std::initializer_list<int> signals)
    : impl_(std::make_unique<Impl>(this)) {
  for (int s : signals) {
    impl_->set.add(s);
  }
  Impl* impl = impl_.get();
  // The handler re-arms itself; it is cancelled (operation_aborted) when the set is destroyed.
  struct Rearm {
    Impl* impl;
    void operator()(const boost::system::error_code& ec, int signal) const {
      // A cancelled wait's handler can run after the waiter is destroyed, so it returns without
      // touching impl.
      if (ec) {
        return;
      }
      impl->owner->queue_.TrySend(signal);
      impl->set.async_wait(Rearm{impl});
    }
  };
  impl->set.async_wait(Rearm{impl});
}

SignalWaiter::~SignalWaiter() {
  boost::system::error_code ignored;
  impl_->set.cancel(ignored);
  impl_->set.clear(ignored);
}

Task<int> SignalWaiter::Next() {
  std::optional<int> s = co_await queue_.Recv();
  // If the queue yields no value the result is 0, which is no signal's number.
  co_return s.value_or(0);
}

}  // namespace qb::core::runtime
