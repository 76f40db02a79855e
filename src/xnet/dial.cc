/*
 * Opens TCP connections through a TcpDialer, with or without a context that can cancel them.
 * Without one the dial is awaited in place; with one it runs as a spawned task, and the caller
 * waits for its end or the cancel, whichever comes first. The two sides share a PendingDial: the
 * task stores its result and then sets the event, while a caller that gives up marks it abandoned
 * and leaves the closing to the task.
 */
#include "xnet/dial.h"

#include <utility>

#include "core/runtime/loop.h"
#include "core/runtime/wait.h"
#include "log/log.h"

namespace qb::xnet {

namespace {

// The dial runs as a task of its own so that a cancelled caller can walk away at once; the
// state outlives both and closes a connection that arrives after nobody wants it.
struct PendingDial {
  core::runtime::Event finished;
  std::optional<Result<std::unique_ptr<Conn>>> result;
  bool abandoned = false;
};

core::runtime::Task<void> runDial(std::shared_ptr<PendingDial> pending, TcpDialer dialer,
                                  std::string network, std::string address) {
  Result<std::unique_ptr<Conn>> r = co_await dialer.Dial(std::move(network), std::move(address));
  if (pending->abandoned) {
    if (r) {
      (*r)->Close();
    }
    co_return;
  }
  // Stored before the event is set, because the waiter dereferences result as soon as it sees
  // finished.
  pending->result.emplace(std::move(r));
  pending->finished.Set();
}

}  // namespace

const std::chrono::nanoseconds& ReadWriteTimeout() {
  // Static, because timeoutCapableDialer keeps a pointer to it beyond this call.
  static const std::chrono::nanoseconds kNone{0};
  return kNone;
}

Task<Result<std::unique_ptr<Conn>>> Dial(std::shared_ptr<CancelContext> ctx, std::string network,
                                         std::string address, std::chrono::nanoseconds dial_timeout,
                                         std::chrono::nanoseconds rw_timeout) {
  TcpDialer dialer(TcpDialerOptions{
      .connect_timeout = dial_timeout,
      .keep_alive = std::chrono::nanoseconds(dial_timeout.count() * 3 / 4),
  });
  Result<std::unique_ptr<Conn>> result = Fail("dial not run");
  if (!ctx) {
    result = co_await dialer.Dial(network, address);
  } else if (ctx->Cancelled()) {
    result =
        Fail("dial " + network + " " + address + ": operation was canceled", ErrorKind::kCancelled);
  } else {
    auto pending = std::make_shared<PendingDial>();
    core::runtime::Spawn("xnet.Dial", runDial(pending, dialer, network, address));
    co_await core::runtime::WaitAny(&pending->finished, &ctx->Done());
    // Tested instead of the cancel: if both have happened by the time this resumes, the finished
    // dial wins and its connection is not lost.
    if (pending->finished.IsSet()) {
      result = std::move(*pending->result);
    } else {
      pending->abandoned = true;
      result = Fail("dial " + network + " " + address + ": operation was canceled",
                    ErrorKind::kCancelled);
    }
  }
  if (!result) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                dial_timeout, rw_timeout, result.error().message());
  }
  co_return result;
}

Task<Result<std::unique_ptr<Conn>>> timeoutCapableDialer::Dial(std::string network,
                                                               std::string address) {
  return xnet::Dial(nullptr, std::move(network), std::move(address), dialTimeout_, *rwTimeout_);
}

}  // namespace qb::xnet
