#pragma once

#include <memory>

#include "aws/environment.h"
#include "xnet/http.h"

namespace qb::aws {

// The connection layer of the requests to AWS services (the Parameter Store, STS, the SSO
// portal), as the AWS tools' default HTTP client makes them: direct, or through the proxy that
// HTTPS_PROXY (https endpoints) or HTTP_PROXY (http ones) names, lower-case forms too, except for
// the local host and the destinations NO_PROXY lists. The proxy is read from env, never from the
// agent's proxy-uri, which is for the API. A proxy variable that holds no usable URL fails each
// request it applies to with the reason, rather than letting it go direct.
//
// Instance metadata and the container endpoints never come here: the credential chain has a
// transport of its own for them that never takes a proxy.
std::shared_ptr<xnet::http::logTransport> ServiceTransport(const Environment& env);

}  // namespace qb::aws
