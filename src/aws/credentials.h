#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/environment.h"
#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/http.h"

namespace qb::aws {

using core::runtime::Task;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  // When temporary credentials stop working; unset for keys that do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration;
  // Where they were found ("environment", "shared credentials file", "container",
  // "instance metadata"...), for messages. Never the keys themselves.
  std::string source;
};

struct ChainOptions {
  Environment env;
  // Bounds each request to the instance metadata service and the container endpoint, connect
  // included, so a host outside EC2 is not held up.
  std::chrono::nanoseconds metadata_timeout = std::chrono::seconds(1);
  // The base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string container_endpoint = "http://169.254.170.2";
  // Instance metadata; AWS_EC2_METADATA_SERVICE_ENDPOINT overrides it.
  std::string imds_endpoint = "http://169.254.169.254";
  // The connection layer of the STS requests, which may take a proxy (ServiceTransport); when
  // null, the chain makes one from env. Never used for instance metadata or the containers.
  std::shared_ptr<xnet::http::logTransport> service_transport;
  // Bounds a credential_process helper from start to exit.
  std::chrono::nanoseconds process_timeout = std::chrono::minutes(1);
};

// Finds credentials and the region the way the AWS SDKs' default chain does, so an operator's
// usual setup works. Credentials, first found wins:
//   1. AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY/AWS_SESSION_TOKEN;
//   2. web identity: AWS_ROLE_ARN with AWS_WEB_IDENTITY_TOKEN_FILE (AWS_ROLE_SESSION_NAME),
//      exchanged at STS with AssumeRoleWithWebIdentity;
//   3. the profile (AWS_PROFILE, else "default") of the shared files, the credentials file's
//      settings over the config file's: role_arn with source_profile (roles chained through
//      profiles, a loop refused), credential_source or web_identity_token_file; static keys;
//      IAM Identity Center (sso_session or the older sso_start_url: the token that signing in
//      cached, exchanged at the portal with GetRoleCredentials); credential_process (JSON
//      Version 1);
//   4. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI);
//   5. EC2 instance metadata (IMDSv2) unless AWS_EC2_METADATA_DISABLED=true.
// STS is asked at AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the region's endpoint.
// Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's region in the config file, instance
// metadata.
// Runs on the loop (its lookups are HTTP requests and helper processes waited for off the loop);
// the object must outlive the calls. An instance metadata service that did not answer once is
// not asked again by the same chain. Errors name the source that failed (the STS error code and
// message, a helper's exit status and first line of standard error), or every source tried;
// they never hold a secret key, session token, web identity token or SSO access token.
class DefaultChain {
 public:
  explicit DefaultChain(ChainOptions options);

  Task<Result<Credentials>> ResolveCredentials();
  Task<Result<std::string>> ResolveRegion();

 private:
  struct Files;
  Task<Result<std::optional<Credentials>>> fromWebIdentityEnv();
  Task<Result<std::optional<Credentials>>> fromSharedFiles();
  Task<Result<std::optional<Credentials>>> fromProfile(std::shared_ptr<const Files> files,
                                                       std::string name,
                                                       std::vector<std::string> visited);
  Task<Result<Credentials>> sourceOf(std::shared_ptr<const Files> files, std::string name,
                                     std::vector<std::string> visited);
  Task<Result<Credentials>> fromSso(std::shared_ptr<const Files> files, std::string name);
  Task<Result<Credentials>> fromCredentialSource(std::string profile, std::string source);
  Task<Result<Credentials>> webIdentity(std::string role_arn, std::string token_file,
                                        std::string session_name, std::string origin);
  Task<Result<Credentials>> assumeRole(Credentials source,
                                       std::map<std::string, std::string> profile,
                                       std::string name);
  Task<Result<Credentials>> stsCall(std::string action,
                                    std::vector<std::pair<std::string, std::string>> params,
                                    std::optional<Credentials> signer, std::string what,
                                    std::string hidden);
  Task<Result<Credentials>> fromContainer();
  Task<Result<Credentials>> fromImds();
  Task<Result<std::string>> findRegion();
  Task<Result<std::string>> imdsToken();
  Task<Result<std::string>> imdsGet(std::string path);
  std::string imdsBase() const;

  ChainOptions options_;
  xnet::http::Client http_;
  xnet::http::Client sts_http_;
  std::optional<std::string> region_;
  std::optional<std::string> imds_token_;
  std::optional<Error> imds_failure_;
};

// The Parameter Store endpoint: AWS_ENDPOINT_URL_SSM, then AWS_ENDPOINT_URL (neither when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true), else the region's public endpoint.
std::string SsmEndpoint(const Environment& env, std::string_view region);
// The operator's own choice of the two variables above, if any.
std::optional<std::string> ConfiguredSsmEndpoint(const Environment& env);

// Parses the time stamps of credential documents ("2026-12-15T20:10:30Z").
std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text);

// Writes a time as credential documents do ("2026-12-15T20:10:30Z").
std::string FormatIso8601(std::chrono::system_clock::time_point t);

// The credential document of the container endpoint and of instance metadata: a JSON object
// with AccessKeyId, SecretAccessKey, Token and Expiration, and a Code other than "Success" on
// failure. source names where it came from, in the credentials and in messages.
Result<Credentials> ParseCredentialDocument(std::string_view body, std::string source);

// The role to ask instance metadata about: the first line of its list of roles.
std::string ImdsRoleName(std::string_view listing);

}  // namespace qb::aws
