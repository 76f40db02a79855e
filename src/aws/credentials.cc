#include "aws/credentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "aws/shared_config.h"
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

DefaultChain::DefaultChain(ChainOptions options)
    : options_(std::move(options)), http_(metadataClientOptions(options_.metadata_timeout)) {}

Result<std::optional<Credentials>> DefaultChain::fromSharedFiles() {
  const Environment& env = options_.env;
  std::string profile = profileName(env);
  auto creds_file = ReadSharedFile(credentialsFile(env), SharedFileKind::kCredentials);
  if (!creds_file) {
    return Fail(creds_file.error());
  }
  auto config = ReadSharedFile(configFile(env), SharedFileKind::kConfig);
  if (!config) {
    return Fail(config.error());
  }
  // The credentials file wins over keys written in the config file for the same profile.
  const std::pair<const Profiles*, const char*> sources[] = {
      {&*creds_file, "shared credentials file"}, {&*config, "shared config file"}};
  for (const auto& [profiles, name] : sources) {
    auto it = profiles->find(profile);
    if (it == profiles->end()) {
      continue;
    }
    Credentials c;
    c.access_key_id = valueOf(it->second, "aws_access_key_id");
    c.secret_access_key = valueOf(it->second, "aws_secret_access_key");
    c.session_token = valueOf(it->second, "aws_session_token");
    c.source = name;
    if (!c.access_key_id.empty() && !c.secret_access_key.empty()) {
      return std::optional<Credentials>(std::move(c));
    }
  }
  // A profile named on purpose that exists nowhere is a mistake worth stating.
  if (env.Get("AWS_PROFILE") && !creds_file->contains(profile) && !config->contains(profile)) {
    return Fail("aws: profile \"" + profile + "\" not found in " + credentialsFile(env) + " or " +
                configFile(env));
  }
  return std::optional<Credentials>();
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
  if (!resp) {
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
  auto shared = fromSharedFiles();
  if (!shared) {
    co_return Fail(shared.error());
  }
  if (*shared) {
    co_return std::move(**shared);
  }
  // Set on purpose by the container's platform: a failure there is final, not a reason to ask
  // instance metadata for other credentials.
  if (env.Get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") ||
      env.Get("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    co_return co_await fromContainer();
  }
  Error why("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  if (!env.IsTrue("AWS_EC2_METADATA_DISABLED")) {
    auto role = co_await imdsGet("/latest/meta-data/iam/security-credentials/");
    if (role) {
      std::string name = ImdsRoleName(*role);
      auto doc = co_await imdsGet("/latest/meta-data/iam/security-credentials/" + name);
      if (doc) {
        co_return ParseCredentialDocument(*doc, "instance metadata");
      }
      why = std::move(doc.error());
    } else {
      why = std::move(role.error());
    }
  }
  co_return Fail(std::move(why).Prefixed(
      "aws: no credentials found in the environment, the shared files or the "
      "container endpoint; "));
}

Task<Result<std::string>> DefaultChain::ResolveRegion() {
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
