#pragma once

#include <memory>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http.h"
#include "xnet/tls.h"

namespace qb::xnet {

// The public root certificates compiled into the program (Debian's ca-certificates at build
// time), PEM blocks only.
std::string_view EmbeddedRoots();

// A TLS configuration that trusts exactly the certificates of pem, with the given verification.
// Blocks that fail to parse are passed over; "invalid PEM" when not one certificate is left.
Result<std::shared_ptr<const TlsConfig>> ConfigFromRoots(std::string_view pem, TlsVerify verify);

// Makes the embedded roots the only ones transport trusts, keeping its verification setting (a
// configuration that skips verification goes on accepting anything). Runs at most once per
// process, whoever calls it; stops the process with "invalid PEM" if the bundle yields nothing.
void LoadEmbeddedRoots(http::logTransport& transport);

}  // namespace qb::xnet
