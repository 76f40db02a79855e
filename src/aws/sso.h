#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "core/base/result.h"

namespace qb::aws {

// The access token that signing in to IAM Identity Center leaves in the token cache.
struct SsoToken {
  std::string access_token;
  std::chrono::system_clock::time_point expires_at;
};

// The cache file of a session: ~/.aws/sso/cache/<SHA-1 of key, hex>.json, where key is the
// sso_session name, or the start URL for a profile with the older settings.
std::string SsoCachePath(const Environment& env, std::string_view key);

// Reads a cache file: a JSON object with accessToken and expiresAt (ISO 8601, "Z" or "UTC").
// Errors never quote the file, which holds the token.
Result<SsoToken> ParseSsoCache(std::string_view text);

// The portal that answers GetRoleCredentials: AWS_ENDPOINT_URL_SSO, then AWS_ENDPOINT_URL
// (neither when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true), else portal.sso.<region>.
std::string SsoPortalEndpoint(const Environment& env, std::string_view region);

// Reads GetRoleCredentials' answer: roleCredentials with accessKeyId, secretAccessKey,
// sessionToken and expiration (milliseconds since the epoch).
Result<Credentials> ParseRoleCredentials(std::string_view body);

}  // namespace qb::aws
