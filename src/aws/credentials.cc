#include "aws/credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "aws/process_credentials.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "aws/ssm_client.h"
#include "aws/sso.h"
#include "aws/sts.h"
#include "aws/transport.h"
#include "core/runtime/read_file.h"
#include "xnet/dialer.h"
#include "xnet/url.h"

namespace qb::aws {

namespace {

using nlohmann::json;

// Instance and container metadata answer at once or not at all: every step of an exchange, and
// the whole of it, is held to the chain's metadata limit. The transport is the chain's own, so
// the agent's proxy never sees these local requests.
xnet::http::ClientOptions metadataClientOptions(std::chrono::nanoseconds timeout) {
  xnet::TcpDialerOptions dial;
  dial.connect_timeout = timeout;
  xnet::http::TransportOptions t;
  t.opener = xnet::http::OpenerFrom(std::make_shared<xnet::TcpDialer>(dial));
  t.tls_handshake = timeout;
  t.response_header = timeout;
  t.max_body_bytes = 1 << 20;
  xnet::http::ClientOptions o;
  o.transport = std::make_shared<xnet::http::logTransport>(std::move(t));
  o.timeout = timeout;
  return o;
}

// The STS requests go through the service transport, with the client's default overall limit.
xnet::http::ClientOptions stsClientOptions(const ChainOptions& chain) {
  xnet::http::ClientOptions o;
  o.transport = chain.service_transport ? chain.service_transport : ServiceTransport(chain.env);
  return o;
}

// A role session's name, which shows in the account's audit trail: the operator's, else one
// that says who assumed the role and when, as the SDKs make theirs.
std::string sessionName(std::string configured) {
  if (!configured.empty()) {
    return configured;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "qb-docdb-query-" + std::to_string(now.count());
}

// "1 s", "200 ms": the limits as an operator reads them in a message.
std::string readableLimit(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string profileName(const Environment& env) {
  return env.Get("AWS_PROFILE").value_or("default");
}

std::string credentialsFile(const Environment& env) {
  return env.ExpandHome(env.Get("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
}

std::string configFile(const Environment& env) {
  return env.ExpandHome(env.Get("AWS_CONFIG_FILE").value_or("~/.aws/config"));
}

std::string valueOf(const std::map<std::string, std::string>& section, const std::string& key) {
  auto it = section.find(key);
  return it == section.end() ? std::string() : it->second;
}

// Plain http to a full URI is allowed only to hosts on this machine or the container agent's own
// addresses: anywhere else the answer, which carries keys, could be read or forged on the way.
// Loopback is judged on the address, not on the text: "127.example.net" begins like one and is
// anywhere at all.
bool allowedContainerHost(const std::string& host) {
  in_addr v4{};
  bool loopback_v4 = inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || loopback_v4 || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

// A region becomes a label of the endpoint's host name; anything but letters, digits and "-"
// would name another host ("x.example/" or "x@example"), which would then receive the signed
// request and the session token.
bool validRegion(std::string_view region) {
  return !region.empty() && region.size() <= 63 &&
         std::all_of(region.begin(), region.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

std::string readTrimmed(const std::string& path, bool* ok) {
  std::optional<std::string> text = core::runtime::ReadWholeFile(path);
  *ok = text.has_value();
  std::string v = text ? std::move(*text) : std::string();
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) {
    v.pop_back();
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseIso8601(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // The clock counts nanoseconds in 64 bits, so it spans only the years 1677 to 2262; a time
  // outside is taken as the nearest end (long expired, or good for ages) rather than overflow.
  using std::chrono::system_clock;
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  const std::time_t secs = std::clamp<std::time_t>(timegm(&t), kEarliest, kLatest);
  return system_clock::time_point(std::chrono::seconds(secs));
}

std::string FormatIso8601(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  if (gmtime_r(&secs, &parts) == nullptr) {
    return "?";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

Result<Credentials> ParseCredentialDocument(std::string_view body, std::string source) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return Fail("aws: " + source + " credentials: the answer is not a JSON object");
  }
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto code = text("Code"); !code.empty() && code != "Success") {
    return Fail("aws: " + source + " credentials: " + code);
  }
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  c.expiration = ParseIso8601(text("Expiration"));
  c.source = std::move(source);
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail("aws: " + c.source + " credentials: the answer has no access key");
  }
  return c;
}

std::string ImdsRoleName(std::string_view listing) {
  return std::string(listing.substr(0, listing.find('\n')));
}

// The two shared files, read once per lookup.
struct DefaultChain::Files {
  Profiles credentials;
  Profiles config;
  Profiles sso_sessions;
  std::string credentials_path;
  std::string config_path;

  bool Has(const std::string& name) const {
    return credentials.contains(name) || config.contains(name);
  }
  // A profile's settings: the credentials file's over the config file's, as the SDKs merge them.
  std::map<std::string, std::string> Settings(const std::string& name) const {
    std::map<std::string, std::string> out;
    if (auto it = config.find(name); it != config.end()) {
      out = it->second;
    }
    if (auto it = credentials.find(name); it != credentials.end()) {
      for (const auto& [k, v] : it->second) {
        out[k] = v;
      }
    }
    return out;
  }
  // The profile's static keys, if it has both, named after the file they came from.
  std::optional<Credentials> Static(const std::string& name) const {
    const std::map<std::string, std::string> s = Settings(name);
    Credentials c;
    c.access_key_id = valueOf(s, "aws_access_key_id");
    c.secret_access_key = valueOf(s, "aws_secret_access_key");
    c.session_token = valueOf(s, "aws_session_token");
    if (c.access_key_id.empty() || c.secret_access_key.empty()) {
      return std::nullopt;
    }
    auto it = credentials.find(name);
    bool from_credentials = it != credentials.end() && it->second.contains("aws_access_key_id");
    c.source = from_credentials ? "shared credentials file" : "shared config file";
    return c;
  }
};

DefaultChain::DefaultChain(ChainOptions options)
    : options_(std::move(options)),
      http_(metadataClientOptions(options_.metadata_timeout)),
      sts_http_(stsClientOptions(options_)) {}

Task<Result<std::optional<Credentials>>> DefaultChain::fromWebIdentityEnv() {
  const Environment& env = options_.env;
  auto role = env.Get("AWS_ROLE_ARN");
  auto token_file = env.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  // Either alone is not this source, as the SDKs see it: the chain goes on.
  if (!role || !token_file) {
    co_return std::optional<Credentials>();
  }
  auto got = co_await webIdentity(*role, *token_file, env.Get("AWS_ROLE_SESSION_NAME").value_or(""),
                                  "web identity");
  if (!got) {
    co_return Fail(got.error());
  }
  co_return std::optional<Credentials>(std::move(*got));
}

Task<Result<std::optional<Credentials>>> DefaultChain::fromSharedFiles() {
  const Environment& env = options_.env;
  auto files = std::make_shared<Files>();
  files->credentials_path = credentialsFile(env);
  files->config_path = configFile(env);
  auto creds_file = ReadSharedFile(files->credentials_path, SharedFileKind::kCredentials);
  if (!creds_file) {
    co_return Fail(creds_file.error());
  }
  auto config = ReadSharedFile(files->config_path, SharedFileKind::kConfig);
  if (!config) {
    co_return Fail(config.error());
  }
  auto sessions = ReadSharedFile(files->config_path, SharedFileKind::kSsoSessions);
  if (!sessions) {
    co_return Fail(sessions.error());
  }
  files->credentials = std::move(*creds_file);
  files->config = std::move(*config);
  files->sso_sessions = std::move(*sessions);
  std::string profile = profileName(env);
  if (!files->Has(profile)) {
    // A profile named on purpose that exists nowhere is a mistake worth stating.
    if (env.Get("AWS_PROFILE")) {
      co_return Fail("aws: profile \"" + profile + "\" not found in " + files->credentials_path +
                     " or " + files->config_path);
    }
    co_return std::optional<Credentials>();
  }
  std::vector<std::string> visited;
  co_return co_await fromProfile(files, profile, std::move(visited));
}

// One profile's credentials, or none when it holds no setting that gives any. visited lists
// the profiles that led here through source_profile, to refuse a loop.
Task<Result<std::optional<Credentials>>> DefaultChain::fromProfile(
    std::shared_ptr<const Files> files, std::string name, std::vector<std::string> visited) {
  const std::map<std::string, std::string> s = files->Settings(name);
  const std::string quoted = "profile \"" + name + "\"";
  std::string role_arn = valueOf(s, "role_arn");
  if (!role_arn.empty()) {
    if (!valueOf(s, "mfa_serial").empty()) {
      co_return Fail("aws: " + quoted +
                     " needs an MFA code (mfa_serial), which an agent cannot ask anyone for");
    }
    std::string source_profile = valueOf(s, "source_profile");
    std::string credential_source = valueOf(s, "credential_source");
    std::string token_file = valueOf(s, "web_identity_token_file");
    Result<Credentials> source = Fail("");
    if (!source_profile.empty()) {
      visited.push_back(name);
      source = co_await sourceOf(files, source_profile, visited);
    } else if (!credential_source.empty()) {
      source = co_await fromCredentialSource(name, credential_source);
    } else if (!token_file.empty()) {
      auto got = co_await webIdentity(role_arn, options_.env.ExpandHome(token_file),
                                      valueOf(s, "role_session_name"), quoted);
      if (!got) {
        co_return Fail(got.error());
      }
      co_return std::optional<Credentials>(std::move(*got));
    } else {
      co_return Fail("aws: " + quoted +
                     " has role_arn but no source_profile, credential_source or "
                     "web_identity_token_file");
    }
    if (!source) {
      co_return Fail(source.error());
    }
    auto assumed = co_await assumeRole(std::move(*source), s, name);
    if (!assumed) {
      co_return Fail(assumed.error());
    }
    co_return std::optional<Credentials>(std::move(*assumed));
  }
  if (std::optional<Credentials> keys = files->Static(name)) {
    co_return keys;
  }
  if (!valueOf(s, "sso_session").empty() || !valueOf(s, "sso_start_url").empty()) {
    auto got = co_await fromSso(files, name);
    if (!got) {
      co_return Fail(got.error());
    }
    co_return std::optional<Credentials>(std::move(*got));
  }
  if (std::string command = valueOf(s, "credential_process"); !command.empty()) {
    ProcessLimits limits;
    limits.timeout = options_.process_timeout;
    auto got = co_await CredentialProcess(command, name, limits);
    if (!got) {
      co_return Fail(got.error());
    }
    co_return std::optional<Credentials>(std::move(*got));
  }
  co_return std::optional<Credentials>();
}

// The credentials of a role's source_profile. Static keys there win over its own role_arn,
// which makes the usual "keys and a role in one profile, the role's source being itself" work;
// otherwise the source profile is resolved in full, roles included, so that roles chain.
Task<Result<Credentials>> DefaultChain::sourceOf(std::shared_ptr<const Files> files,
                                                 std::string name,
                                                 std::vector<std::string> visited) {
  const std::string& from = visited.back();
  if (!files->Has(name)) {
    co_return Fail("aws: profile \"" + name + "\", the source_profile of profile \"" + from +
                   "\", not found in " + files->credentials_path + " or " + files->config_path);
  }
  if (std::optional<Credentials> keys = files->Static(name)) {
    co_return std::move(*keys);
  }
  if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
    std::string path;
    for (const std::string& v : visited) {
      path += "\"" + v + "\" -> ";
    }
    co_return Fail("aws: the source_profile settings of profiles " + path + "\"" + name +
                   "\" form a loop");
  }
  auto got = co_await fromProfile(files, name, visited);
  if (!got) {
    co_return Fail(got.error());
  }
  if (!*got) {
    co_return Fail("aws: profile \"" + name + "\", the source_profile of profile \"" + from +
                   "\", has no credentials");
  }
  co_return std::move(**got);
}

Task<Result<Credentials>> DefaultChain::fromSso(std::shared_ptr<const Files> files,
                                                std::string name) {
  const std::map<std::string, std::string> s = files->Settings(name);
  const std::string prefix = "aws: profile \"" + name + "\": ";
  std::map<std::string, std::string> sso = s;
  std::string key;
  if (std::string session = valueOf(s, "sso_session"); !session.empty()) {
    auto it = files->sso_sessions.find(session);
    if (it == files->sso_sessions.end()) {
      co_return Fail(prefix + "sso-session \"" + session + "\" not found in " + files->config_path);
    }
    sso["sso_start_url"] = valueOf(it->second, "sso_start_url");
    sso["sso_region"] = valueOf(it->second, "sso_region");
    key = session;
  } else {
    key = valueOf(s, "sso_start_url");
  }
  std::string missing;
  for (const char* setting : {"sso_start_url", "sso_region", "sso_account_id", "sso_role_name"}) {
    if (valueOf(sso, setting).empty()) {
      missing += (missing.empty() ? "" : ", ") + std::string(setting);
    }
  }
  if (!missing.empty()) {
    co_return Fail(prefix + "IAM Identity Center needs " + missing);
  }
  const std::string region = valueOf(sso, "sso_region");
  if (!validRegion(region)) {
    co_return Fail(prefix + "sso_region is not a region name");
  }
  // The token is what signing in left behind; refreshing it would need the client registration
  // and a browser for a new sign-in, which an agent has neither.
  const std::string path = SsoCachePath(options_.env, key);
  std::optional<std::string> text = core::runtime::ReadWholeFile(path);
  if (!text) {
    co_return Fail(prefix + "no IAM Identity Center token cached in " + path + " (" +
                   std::strerror(errno) + "); sign in with aws sso login");
  }
  Result<SsoToken> token = ParseSsoCache(*text);
  if (!token) {
    co_return Fail(token.error().Prefixed(prefix + path + ": "));
  }
  if (token->expires_at <= std::chrono::system_clock::now()) {
    co_return Fail(prefix + "the IAM Identity Center token cached in " + path + " expired at " +
                   FormatIso8601(token->expires_at) + "; sign in again with aws sso login");
  }
  std::string base = SsoPortalEndpoint(options_.env, region);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  const std::string account = valueOf(sso, "sso_account_id");
  const std::string role = valueOf(sso, "sso_role_name");
  const std::string what = "GetRoleCredentials " + account + "/" + role;
  const std::string url = base + "/federation/credentials?account_id=" + FormEncode(account) +
                          "&role_name=" + FormEncode(role);
  auto endpoint = xnet::ParseHttpUrl(url);
  if (!endpoint) {
    co_return Fail(
        endpoint.error().Prefixed("aws: SSO endpoint " + xnet::WithoutUserinfo(base) + ": "));
  }
  xnet::http::Request req;
  req.url = endpoint->display;
  req.headers.emplace_back("x-amz-sso_bearer_token", token->access_token);
  auto resp = co_await sts_http_.Do(std::move(req));
  if (!resp) {
    co_return Fail(resp.error().Prefixed("aws: " + what + ": "));
  }
  if (resp->status_code != 200) {
    Credentials blank;
    blank.session_token = token->access_token;
    co_return Fail("aws: " + what + ": " +
                   DescribeErrorAnswer(resp->status_code, resp->body, blank));
  }
  co_return ParseRoleCredentials(resp->body);
}

Task<Result<Credentials>> DefaultChain::fromCredentialSource(std::string profile,
                                                             std::string source) {
  const Environment& env = options_.env;
  if (source == "Environment") {
    auto key = env.Get("AWS_ACCESS_KEY_ID");
    auto secret = env.Get("AWS_SECRET_ACCESS_KEY");
    if (!key || !secret) {
      co_return Fail("aws: profile \"" + profile +
                     "\": credential_source Environment, but AWS_ACCESS_KEY_ID and "
                     "AWS_SECRET_ACCESS_KEY are not both set");
    }
    co_return Credentials{*key, *secret, env.Get("AWS_SESSION_TOKEN").value_or(""), std::nullopt,
                          "environment"};
  }
  if (source == "EcsContainer") {
    co_return co_await fromContainer();
  }
  if (source == "Ec2InstanceMetadata") {
    co_return co_await fromImds();
  }
  co_return Fail("aws: profile \"" + profile + "\": credential_source \"" + source +
                 "\" is not Environment, EcsContainer or Ec2InstanceMetadata");
}

Task<Result<Credentials>> DefaultChain::webIdentity(std::string role_arn, std::string token_file,
                                                    std::string session_name, std::string origin) {
  // Read at every lookup: the platform replaces the token before it expires.
  std::optional<std::string> token = core::runtime::ReadWholeFile(token_file);
  if (!token) {
    co_return Fail("aws: " + origin + ": cannot read the web identity token file " + token_file +
                   ": " + std::strerror(errno));
  }
  while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) {
    token->pop_back();
  }
  if (token->empty()) {
    co_return Fail("aws: " + origin + ": the web identity token file " + token_file + " is empty");
  }
  std::string hidden = *token;
  // Named first: g++ 12 mishandles braced temporaries inside an awaited call.
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("RoleArn", role_arn);
  params.emplace_back("RoleSessionName", sessionName(session_name));
  params.emplace_back("WebIdentityToken", std::move(*token));
  co_return co_await stsCall("AssumeRoleWithWebIdentity", std::move(params), std::nullopt,
                             "AssumeRoleWithWebIdentity " + role_arn, std::move(hidden));
}

Task<Result<Credentials>> DefaultChain::assumeRole(Credentials source,
                                                   std::map<std::string, std::string> profile,
                                                   std::string name) {
  const std::string role_arn = valueOf(profile, "role_arn");
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back("RoleArn", role_arn);
  params.emplace_back("RoleSessionName", sessionName(valueOf(profile, "role_session_name")));
  if (std::string id = valueOf(profile, "external_id"); !id.empty()) {
    params.emplace_back("ExternalId", id);
  }
  if (std::string d = valueOf(profile, "duration_seconds"); !d.empty()) {
    if (d.find_first_not_of("0123456789") != std::string::npos || d.size() > 6) {
      co_return Fail("aws: profile \"" + name + "\": duration_seconds is not a number of seconds");
    }
    params.emplace_back("DurationSeconds", d);
  }
  co_return co_await stsCall("AssumeRole", std::move(params), std::move(source),
                             "AssumeRole " + role_arn, "");
}

Task<Result<Credentials>> DefaultChain::stsCall(
    std::string action, std::vector<std::pair<std::string, std::string>> params,
    std::optional<Credentials> signer, std::string what, std::string hidden) {
  // A region that cannot be found leaves the global endpoint, which answers for every region.
  auto region_found = co_await ResolveRegion();
  const std::string region = region_found ? *region_found : std::string();
  const std::string text = StsEndpoint(options_.env, region);
  auto endpoint = xnet::ParseHttpUrl(text);
  if (!endpoint) {
    co_return Fail(
        endpoint.error().Prefixed("aws: STS endpoint " + xnet::WithoutUserinfo(text) + ": "));
  }
  SigningRequest signing = SigningRequest::For("POST", endpoint->request_target);
  signing.headers = {{"Host", endpoint->host_header},
                     {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  signing.body = StsQueryBody(action, params);
  if (signer) {
    SignV4(signing, *signer,
           SigningScope{region.empty() ? "us-east-1" : region, "sts",
                        std::chrono::system_clock::now()});
  }
  xnet::http::Request req;
  req.method = "POST";
  req.url = endpoint->display;
  req.headers = std::move(signing.headers);
  req.body = std::move(signing.body);
  req.replayable = true;  // a repeated role call only hands out another set of keys
  auto resp = co_await sts_http_.Do(std::move(req));
  if (!resp) {
    co_return Fail(resp.error().Prefixed("aws: " + what + ": "));
  }
  if (resp->status_code != 200) {
    // The answer may echo what was sent: the signing secrets and the web identity token are
    // blanked out of the code and message quoted.
    // An unsigned call (web identity) has no keys to hide but its token.
    Credentials blank = signer.value_or(Credentials{});
    if (!signer) {
      blank.session_token = hidden;
    }
    co_return Fail("aws: " + what + ": " +
                   DescribeErrorAnswer(resp->status_code, resp->body, blank));
  }
  co_return ParseStsCredentials(resp->body,
                                action == "AssumeRole" ? "assumed role" : "web identity");
}

Task<Result<Credentials>> DefaultChain::fromContainer() {
  const Environment& env = options_.env;
  std::string url;
  if (auto relative = env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // Appended to the container agent's address: without a leading "/" it could continue the
    // host ("@elsewhere/creds"), and the authorization token would go there.
    if (!relative->starts_with('/')) {
      co_return Fail(
          "aws: container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with "
          "\"/\"");
    }
    url = options_.container_endpoint + *relative;
  } else {
    url = *env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    auto parsed = xnet::ParseHttpUrl(url);
    if (!parsed) {
      co_return Fail(parsed.error().Prefixed("aws: container credentials: "));
    }
    if (!parsed->https && !allowedContainerHost(parsed->host)) {
      co_return Fail(
          "aws: container credentials: plain http is allowed only to a local host, not " +
          parsed->host);
    }
  }
  xnet::http::Request req;
  req.url = url;
  if (auto file = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    bool ok = false;
    std::string token = readTrimmed(*file, &ok);
    if (!ok) {
      co_return Fail("aws: container credentials: cannot read " + *file);
    }
    req.headers.emplace_back("Authorization", token);
  } else if (auto token = env.Get("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    req.headers.emplace_back("Authorization", *token);
  }
  auto resp = co_await http_.Do(std::move(req));
  if (!resp) {
    co_return Fail(resp.error().Prefixed("aws: container credentials: "));
  }
  if (resp->status_code != 200) {
    co_return Fail("aws: container credentials: " + xnet::WithoutUserinfo(url) +
                   " answered status " + std::to_string(resp->status_code));
  }
  co_return ParseCredentialDocument(resp->body, "container");
}

std::string DefaultChain::imdsBase() const {
  std::string base =
      options_.env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(options_.imds_endpoint);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

Task<Result<std::string>> DefaultChain::imdsToken() {
  if (imds_failure_) {
    co_return Fail(*imds_failure_);
  }
  if (imds_token_) {
    co_return *imds_token_;
  }
  xnet::http::Request req;
  req.method = "PUT";
  req.url = imdsBase() + "/latest/api/token";
  req.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto resp = co_await http_.Do(std::move(req));
  if (!resp && resp.error().kind() == ErrorKind::kTimeout) {
    // With IMDSv2 the token's answer travels back with the instance's hop limit; from a
    // container, one hop more than the host, a limit of 1 drops it, and all anyone sees is
    // the wait. Connections are accepted and answered from the host itself, so a silent token
    // request is the usual sign of it.
    imds_failure_ = Error("instance metadata: no answer to the IMDSv2 token request within " +
                              readableLimit(options_.metadata_timeout) +
                              "; in a container on EC2 the instance's metadata hop limit may be 1",
                          ErrorKind::kTimeout);
  } else if (!resp) {
    imds_failure_ = resp.error().Prefixed("instance metadata: ");
  } else if (resp->status_code != 200 || resp->body.empty()) {
    imds_failure_ = Error("instance metadata: token request answered status " +
                          std::to_string(resp->status_code));
  } else {
    imds_token_ = resp->body;
    co_return *imds_token_;
  }
  co_return Fail(*imds_failure_);
}

Task<Result<std::string>> DefaultChain::imdsGet(std::string path) {
  auto token = co_await imdsToken();
  if (!token) {
    co_return Fail(token.error());
  }
  xnet::http::Request req;
  req.url = imdsBase() + path;
  req.headers.emplace_back("X-aws-ec2-metadata-token", *token);
  auto resp = co_await http_.Do(std::move(req));
  if (!resp) {
    co_return Fail(resp.error().Prefixed("instance metadata: "));
  }
  if (resp->status_code != 200) {
    co_return Fail("instance metadata: " + path + " answered status " +
                   std::to_string(resp->status_code));
  }
  co_return std::move(resp->body);
}

Task<Result<Credentials>> DefaultChain::fromImds() {
  if (options_.env.IsTrue("AWS_EC2_METADATA_DISABLED")) {
    co_return Fail("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  }
  auto role = co_await imdsGet("/latest/meta-data/iam/security-credentials/");
  if (!role) {
    co_return Fail(role.error());
  }
  std::string name = ImdsRoleName(*role);
  auto doc = co_await imdsGet("/latest/meta-data/iam/security-credentials/" + name);
  if (!doc) {
    co_return Fail(doc.error());
  }
  co_return ParseCredentialDocument(*doc, "instance metadata");
}

Task<Result<Credentials>> DefaultChain::ResolveCredentials() {
  const Environment& env = options_.env;
  auto key = env.Get("AWS_ACCESS_KEY_ID");
  auto secret = env.Get("AWS_SECRET_ACCESS_KEY");
  if (key && secret) {
    co_return Credentials{*key, *secret, env.Get("AWS_SESSION_TOKEN").value_or(""), std::nullopt,
                          "environment"};
  }
  if (key || secret) {
    co_return Fail(std::string("aws: ") + (key ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY") +
                   " is set without " + (key ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
  }
  // From here on, a source that is configured and fails ends the search with its own reason:
  // going on would hand the agent other credentials than the operator set up, or hide the
  // reason behind "no credentials found".
  auto web = co_await fromWebIdentityEnv();
  if (!web) {
    co_return Fail(web.error());
  }
  if (*web) {
    co_return std::move(**web);
  }
  auto shared = co_await fromSharedFiles();
  if (!shared) {
    co_return Fail(shared.error());
  }
  if (*shared) {
    co_return std::move(**shared);
  }
  if (env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") ||
      env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    co_return co_await fromContainer();
  }
  auto imds = co_await fromImds();
  if (imds) {
    co_return std::move(*imds);
  }
  co_return Fail(std::move(imds.error())
                     .Prefixed("aws: no credentials found (tried environment keys, web identity, "
                               "profile \"" +
                               profileName(env) +
                               "\" of the shared files, container endpoints, instance "
                               "metadata): "));
}

Task<Result<std::string>> DefaultChain::ResolveRegion() {
  if (region_) {
    co_return *region_;
  }
  auto found = co_await findRegion();
  if (found) {
    region_ = *found;
  }
  co_return found;
}

Task<Result<std::string>> DefaultChain::findRegion() {
  const Environment& env = options_.env;
  // The value is not quoted: it may come from the network (instance metadata).
  auto checked = [](std::string region, const std::string& where) -> Result<std::string> {
    if (!validRegion(region)) {
      return Fail("aws: the region in " + where + " is not a region name");
    }
    return region;
  };
  if (auto r = env.Get("AWS_REGION")) {
    co_return checked(*r, "AWS_REGION");
  }
  if (auto r = env.Get("AWS_DEFAULT_REGION")) {
    co_return checked(*r, "AWS_DEFAULT_REGION");
  }
  auto config = ReadSharedFile(configFile(env), SharedFileKind::kConfig);
  if (!config) {
    co_return Fail(config.error());
  }
  if (auto it = config->find(profileName(env)); it != config->end()) {
    if (std::string r = valueOf(it->second, "region"); !r.empty()) {
      co_return checked(r, configFile(env));
    }
  }
  Error why("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  if (!env.IsTrue("AWS_EC2_METADATA_DISABLED")) {
    auto r = co_await imdsGet("/latest/meta-data/placement/region");
    if (r && !r->empty()) {
      co_return checked(*r, "instance metadata");
    }
    why = r ? Error("instance metadata gave no region") : std::move(r.error());
  }
  co_return Fail(std::move(why).Prefixed(
      "aws: no region found in AWS_REGION, AWS_DEFAULT_REGION or the config file; "));
}

std::optional<std::string> ConfiguredSsmEndpoint(const Environment& env) {
  if (env.IsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    return std::nullopt;
  }
  if (auto e = env.Get("AWS_ENDPOINT_URL_SSM")) {
    return e;
  }
  return env.Get("AWS_ENDPOINT_URL");
}

std::string SsmEndpoint(const Environment& env, std::string_view region) {
  if (std::optional<std::string> configured = ConfiguredSsmEndpoint(env)) {
    return *configured;
  }
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://ssm." + std::string(region) + suffix;
}

}  // namespace qb::aws
