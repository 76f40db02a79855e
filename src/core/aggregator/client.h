#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/base/result.h"
#include "core/runtime/task.h"

namespace qb::core::aggregator {

using runtime::Task;

// What Client::Write returns: await it at once for the count written or the error. A write the
// kernel takes without waiting (the usual case) completes inside the call and costs no
// allocation; only a write that must wait for the socket runs as a task. The bytes must stay in
// place until the await completes.
class [[nodiscard]] WriteOp {
 public:
  explicit WriteOp(Result<size_t> done) : done_(std::move(done)) {}
  explicit WriteOp(Task<Result<size_t>> waiting) : waiting_(std::move(waiting)) {}

  bool await_ready() const noexcept { return done_.has_value(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    return waiting_->await_suspend(awaiting);
  }
  Result<size_t> await_resume() {
    if (done_) {
      return std::move(*done_);
    }
    return waiting_->await_resume();
  }

 private:
  std::optional<Result<size_t>> done_;
  std::optional<Task<Result<size_t>>> waiting_;
};

// A destination on the local aggregator, qb-aggregator: a UDP address, a Unix stream socket or
// the in-memory buffer. The forwarder owns one; everything runs on the loop thread.
class Client {
 public:
  virtual ~Client() = default;

  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Task<Status> Close() = 0;
  // True when every Write is delivered as one message (a datagram), false for a byte stream.
  virtual bool IsPacketOriented() const = 0;
  // Forgets any connection, so that the next Write starts afresh.
  virtual Task<void> Reset() = 0;
  virtual WriteOp Write(std::span<const uint8_t> bytes) = 0;
};

// The unsupported-socket error, "socket type not supported by OS": address selection gives an
// address up at once on it. No client made here returns it.
Error UnsupportedSocketError();
bool IsUnsupportedSocket(const Error& error);

// The client for network and address. "STA_test_dummy" as the address is the in-memory client
// (whatever the network; the buffer is emptied). Networks: "udp", "udp4", "udp6", "unix", and
// "auto", which is "unix" for an address beginning with "/" and "udp" otherwise. Any other
// network is a programming error: Panic("unsupported network type: <network>").
Task<Result<std::unique_ptr<Client>>> NewClient(std::string network, std::string address);

// A UDP client: every Write is one datagram to the resolved address, sent from a local socket
// bound to any address and a port the system picks. Nothing is connected, so a missing
// listener is normally not reported. Fails when the address does not resolve (the name goes
// to the system resolver off the loop) or the socket cannot be opened.
Task<Result<std::unique_ptr<Client>>> UDPClient(std::string network, std::string address);

// A Unix stream socket client. It connects on the first Write, drops its connection after a
// failed write, and connects again on the next Write; one attempt per Write, no back-off.
// Writes, Reset and Close are serialised, so the bytes of two writes never interleave on one
// connection. Write errors: "UnixClient.Write: closed" after Close, "UnixClient.Write: cannot
// connect" (the system's reason is not kept), or the system's error of the write itself.
std::unique_ptr<Client> UnixClient(std::string path);

// The process-wide in-memory buffer of the "STA_test_dummy" client: each Write is appended and
// closed by a newline when it does not end with one. Only tests read it.
std::string DummyBufferForTest();

}  // namespace qb::core::aggregator
