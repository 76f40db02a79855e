#pragma once

// The agent's connection layer, composed once at start-up from the parts xnet provides: the
// HTTP transport and its time-outs, the proxy choice of xnet/proxy, and the trusted roots. It
// sits above both xnet libraries, which know nothing of each other's set-up.

#include <string_view>

#include "core/base/result.h"
#include "xnet/proxy/environment.h"
#include "xnet/tls.h"

namespace qb::netsetup {

// Which roots TLS trusts: the operating system's store, or only the bundle built into the
// program (override-os-certs).
enum class CertRoots { kOperatingSystem, kEmbedded };

// Builds the process-wide connection layer once at start-up, before the first API request:
// a logTransport with the layer's time-outs (15 s TLS handshake, 30 s response headers, 180 s
// idle), connections opened by Dial (30 s connect, 22.5 s keep-alive), the direct dialer of the
// proxy package set to a timeoutCapableDialer, the proxy step applied to proxy_uri (env is read
// in "auto" mode only), then publishes it as the default transport and, with kEmbedded, makes
// the embedded bundle its only roots. verify kSkip (skip-certs) accepts any certificate and any
// name. Fails only with the proxy step's error, and then publishes nothing: the previous
// transport stays in force.
Status NetSetup(std::string_view proxy_uri, CertRoots roots, xnet::TlsVerify verify,
                const xnet::proxy::Environment& env = xnet::proxy::ProcessEnvironment());

}  // namespace qb::netsetup
