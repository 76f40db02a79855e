#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/runtime/task.h"

namespace qb::xnet {

using core::runtime::Task;

// A connected byte stream: plain TCP, TLS over any other Conn, later a proxy tunnel. HTTP and TLS
// see only this interface, so they layer freely (TLS inside TLS for an HTTPS proxy).
//
// Loop thread only. One read and one write may be outstanding at a time, never two of a kind.
// Close may be called while an operation is pending: that is how time-outs cut a stalled peer,
// and the pending operation then fails. The object must outlive every operation started on it.
class Conn {
 public:
  virtual ~Conn() = default;

  // Waits for at least one byte and returns how many were placed in buf; 0 means the peer
  // finished sending. Over TLS that is close_notify, or a TCP close at a record boundary, which
  // bytes alone cannot tell from a finished stream any more than a FIN can: a reader that knows
  // how long its data is checks that it got all of it.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // Sends all of data or fails. data must stay valid until the returned task completes.
  virtual Task<Status> WriteAll(std::span<const char> data) = 0;
  // Idempotent. Releases the transport at once; pending and later operations fail.
  virtual void Close() = 0;
  // Ends the stream politely where the protocol has a way (a TLS close_notify), then closes. For
  // a connection that is done with; a TLS session ended this way stays resumable.
  virtual Task<void> Shutdown() {
    Close();
    co_return;
  }
  // For an idle kept connection: false once the peer has closed it or sent anything unasked
  // (which an HTTP/1.1 server only does on its way out). Never blocks.
  virtual bool Reusable() const { return true; }

  // "host:port" of each end, IPv6 hosts in brackets; empty when unknown.
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace qb::xnet
