#pragma once

#include <memory>

#include "aws/credentials.h"
#include "config/ssm_client.h"
#include "core/base/result.h"
#include "xnet/http.h"

namespace qb::aws {

struct SsmOptions {
  // Where region, credentials and the endpoint come from.
  ChainOptions chain;
  // The transport of the Parameter Store and STS requests (tests may point its TLS at their own
  // roots). When null, the client makes a private one that takes the proxy the environment's
  // HTTPS_PROXY, HTTP_PROXY and NO_PROXY name (ServiceTransport): never the process-wide
  // transport, whose proxy is for the API.
  std::shared_ptr<xnet::http::logTransport> transport;
};

// A Parameter Store client for the configuration reader: GetParametersByPath over our own
// transport, signed with Signature V4. Making it looks nothing up and fails only for an endpoint
// override that cannot be used. Region, credentials and endpoint are found at the first request,
// which fails with the reason when one of them cannot be (where it looked, what instance
// metadata said); they are then kept, and temporary credentials are looked up again shortly
// before they expire.
//
// Its calls are synchronous: they run the default loop until the answer is in (BlockOn), which
// suits the start-up flow that reads the configuration before the loop runs. Never call them
// from a task running on the loop. Errors read "ssm: GetParametersByPath <path>: ..." with the
// status code, the service's error code and message; they never contain the secret key or the
// session token.
Result<std::unique_ptr<config::SsmClient>> NewSsmClient(SsmOptions options);
// The same with the process's environment and home directory.
Result<std::unique_ptr<config::SsmClient>> NewSsmClient();

// What the agent hands to the option registry.
config::SsmClientFactory SsmFactory();

// The message of a failed answer: the status code, then the error code and message found in a
// JSON, XML or HTML body. Secrets that appear in it are blanked out. Exposed for tests.
std::string DescribeErrorAnswer(int status_code, std::string_view body,
                                const Credentials& credentials);

}  // namespace qb::aws
