#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "core/base/result.h"

namespace qb::aws {

// The STS endpoint for region: AWS_ENDPOINT_URL_STS, then AWS_ENDPOINT_URL (neither when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true), else the region's own endpoint, as the SDKs use by
// default now; without a region, the global one.
std::string StsEndpoint(const Environment& env, std::string_view region);

// Percent-encodes everything but the unreserved characters, as query parameters want it.
std::string FormEncode(std::string_view s);

// The body of an STS query request: Action, Version and the given parameters, form-encoded.
std::string StsQueryBody(std::string_view action,
                         const std::vector<std::pair<std::string, std::string>>& params);

// Reads the credentials of a successful AssumeRole or AssumeRoleWithWebIdentity answer (XML),
// naming them source. Fails when the answer holds no access key or secret key.
Result<Credentials> ParseStsCredentials(std::string_view body, std::string source);

}  // namespace qb::aws
