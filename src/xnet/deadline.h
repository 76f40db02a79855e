#pragma once

// Private to the socket code of this folder: it includes Asio.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime/asio_bridge.h"
#include "xnet/conn.h"

namespace qb::xnet {

// Cuts a stalled exchange: when the time is up it closes the watched Conn, which makes the
// pending read or write fail; the code that awaited it then asks Expired() to tell a time-out
// from any other failure. A zero or negative duration never expires. Loop thread only. The
// watched Conn must outlive the watch (Release or destroy the Deadline first).
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds d) : state_(std::make_shared<State>()) {
    if (d <= std::chrono::nanoseconds::zero()) {
      return;
    }
    state_->timer.expires_after(d);
    state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->released) {
        return;
      }
      state->expired = true;
      if (state->cut) {
        std::exchange(state->cut, nullptr)();
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // NOLINTNEXTLINE(bugprone-exception-escape): a timer cancel throws only on a broken invariant
  ~Deadline() {
    state_->released = true;
    state_->cut = nullptr;
    state_->timer.cancel();
  }

  // Closes conn when the time is up, or at once if it already is.
  void Watch(Conn* conn) {
    Watch([conn] { conn->Close(); });
  }
  // The general form: cut is whatever aborts the pending operation.
  void Watch(std::function<void()> cut) {
    if (state_->expired) {
      cut();
      return;
    }
    state_->cut = std::move(cut);
  }
  void Release() { state_->cut = nullptr; }
  bool Expired() const { return state_->expired; }

 private:
  // Shared with the timer's handler, which runs on a later turn after a cancel.
  struct State {
    State() : timer(core::runtime::IoContext()) {}
    boost::asio::steady_timer timer;
    std::function<void()> cut;
    bool expired = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qb::xnet
