#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/conn.h"

namespace qb::xnet {

enum class TlsVerify {
  // The chain must end in a trusted root and the certificate must name the host.
  kVerify,
  // Any chain and any name is accepted (the operator asked for it; traffic stays encrypted).
  kSkip,
};

struct TlsOptions {
  // PEM certificates trusted instead of the system's roots; unset means the system's roots.
  std::optional<std::string> root_pem;
  TlsVerify verify = TlsVerify::kVerify;
};

// The settings shared by the TLS connections a client makes (an OpenSSL context): trusted roots
// and whether to verify. Immutable once made, so connections may share it; it lives as long as
// the last connection using it. Loop thread only, like the connections.
class TlsConfig {
 public:
  // Fails when the roots cannot be loaded (a root_pem without one usable certificate).
  static Result<std::shared_ptr<const TlsConfig>> Make(TlsOptions options);
  // Trusts the PEM certificates of pem, read where they are and never copied: text that lives as
  // long as the process (the bundle built into the program). Fails like Make.
  static Result<std::shared_ptr<const TlsConfig>> MakeWithLastingRoots(std::string_view pem,
                                                                       TlsVerify verify);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  TlsVerify verify() const { return verify_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  TlsConfig(std::unique_ptr<Impl> impl, TlsVerify verify);
  static Result<std::shared_ptr<const TlsConfig>> make(TlsOptions options,
                                                       std::string_view lasting_root_pem);
  std::unique_ptr<Impl> impl_;
  TlsVerify verify_;
};

// Runs a TLS client handshake over conn and returns the encrypted stream, which owns conn.
// server_name is sent as SNI (unless it is an IP address) and checked against the certificate
// (names or IP addresses) unless verification is off. The whole handshake must finish within
// handshake_timeout (zero or less: no limit); a time-out has kind kTimeout. Errors start with
// "tls: ", and a certificate that fails to verify says why. A read that meets the end of the
// inner stream inside a record fails with "tls: unexpected EOF"; at a record boundary it is the
// end of the stream, close_notify or not.
Task<Result<std::unique_ptr<Conn>>> TlsClient(std::unique_ptr<Conn> conn,
                                              std::shared_ptr<const TlsConfig> config,
                                              std::string server_name,
                                              std::chrono::nanoseconds handshake_timeout);

}  // namespace qb::xnet
