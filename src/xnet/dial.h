#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/cancel.h"
#include "xnet/conn.h"
#include "xnet/dialer.h"

namespace qb::xnet {

// The connection layer's process-wide time-outs. Nothing in the agent changes them.
inline constexpr std::chrono::nanoseconds kDialTimeout = std::chrono::seconds(30);
// Three quarters of the dial time-out, computed on nanoseconds: 22.5 s.
inline constexpr std::chrono::nanoseconds kKeepAlivePeriod = kDialTimeout * 3 / 4;
inline constexpr std::chrono::nanoseconds kTlsHandshakeTimeout = std::chrono::seconds(15);
// From the end of sending a request to the arrival of the response headers.
inline constexpr std::chrono::nanoseconds kResponseHeaderTimeout = std::chrono::seconds(30);
// A kept-alive connection idle this long is closed.
inline constexpr std::chrono::nanoseconds kIdleConnTimeout = std::chrono::seconds(180);

// The read/write time-out of the connections the layer opens: zero, so none. Only the dial
// failure line shows it; timeoutCapableDialer reads it afresh at every dial.
const std::chrono::nanoseconds& ReadWriteTimeout();

// Opens a TCP connection with a connect time-out of dial_timeout and keep-alive probes every
// three quarters of it. With a context, cancelling it abandons the dial at once ("dial <network>
// <address>: operation was canceled", kind kCancelled); a connection that completes after that
// is closed. A failure is written to the DEBUG log as
//   Dial(<context given>, <network>, <address>, <dial time-out>, <rw time-out>) failed: <error>
// and returned unchanged. rw_timeout is carried for that line only: zero adds no limit.
Task<Result<std::unique_ptr<Conn>>> Dial(std::shared_ptr<CancelContext> ctx, std::string network,
                                         std::string address, std::chrono::nanoseconds dial_timeout,
                                         std::chrono::nanoseconds rw_timeout);

// The layer's Dialer for the proxy package: direct connections to a SOCKS5 proxy or to a
// destination that bypasses one, with the 30 s connect limit. It has no request to take a
// context from, so its dials are not cancellable. Loop thread only; stateless.
class timeoutCapableDialer final  // NOLINT(readability-identifier-naming): the system's name
    : public Dialer {
 public:
  explicit timeoutCapableDialer(std::chrono::nanoseconds dial_timeout = kDialTimeout,
                                const std::chrono::nanoseconds* rw_timeout = &ReadWriteTimeout())
      : dialTimeout_(dial_timeout), rwTimeout_(rw_timeout) {}

  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override;

 private:
  // NOLINTBEGIN(readability-identifier-naming): the names the design gives these members
  std::chrono::nanoseconds dialTimeout_;
  const std::chrono::nanoseconds* rwTimeout_;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace qb::xnet
