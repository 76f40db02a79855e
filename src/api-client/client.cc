#include "api-client/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "api-client/json.h"
#include "log/log.h"
#include "xnet/cancel.h"
#include "xnet/proxy/url.h"
#include "xnet/url.h"

namespace qb::api {

namespace {

std::string& baseUriSlot() {
  static auto* uri = new std::string("https://api.quorbit.com/api");
  return *uri;
}

class LeveledLog final : public Logger {
 public:
  void Warnf(std::string_view format, std::span<const core::format::Arg> args) override {
    log::Warnf("%s", core::format::VFormat(format, args.data(), args.size()));
  }
};

template <class... A>
void warnf(Logger& log, std::string_view format, const A&... args) {
  const core::format::Arg list[] = {core::format::Arg(args)...};
  log.Warnf(format, std::span<const core::format::Arg>(list, sizeof...(A)));
}

// The canonical form of a header name: each hyphen-separated word capitalised, the rest lower
// case ("content-type" is Content-Type). A name with a byte no header name may hold is kept as
// written, so the transport refuses it with its own message.
std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
  std::string out(name);
  if (!valid) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool validMethod(std::string_view method) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
}

// The answers an HTTP client would follow; the API client refuses them instead.
bool followable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What an unexpected answer shows in the log: at most 50 bytes, each byte outside printable
// ASCII as ".", so the line stays one line of plain text whatever the server sent.
std::string preview(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) {
      c = '.';
    }
  }
  return out;
}

// No transport of its own: each request takes the process-wide one current at that moment.
xnet::http::ClientOptions processTransport() {
  xnet::http::ClientOptions options;
  options.default_transport = true;
  return options;
}

std::string agentPath(uint64_t host_id, std::string_view agent, std::string_view rest) {
  return "/hosts/" + std::to_string(host_id) + "/agents/" + std::string(agent) + std::string(rest);
}

Status readConfigMap(std::string_view body, std::map<std::string, std::string>* out) {
  auto read = ReadStringMap(body);
  if (!read) {
    return Fail(read.error());
  }
  if (*read) {
    *out = std::move(**read);
  }
  return Ok();
}

}  // namespace

const std::string& BaseURI() { return baseUriSlot(); }
void SetBaseURI(std::string uri) { baseUriSlot() = std::move(uri); }

std::shared_ptr<Logger> LeveledLogger() { return std::make_shared<LeveledLog>(); }

std::string TrafficKey(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') {
    return "_";
  }
  std::string_view first = path.substr(1, path.find('/', 1) - 1);
  return first.empty() ? "_" : std::string(first);
}

Client::Client(std::string token)
    : http_(processTransport()), token_(std::move(token)), base_uri_(BaseURI()) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = "quorbit-api-client/" + std::string(kClientVersion);
}

Client::~Client() = default;

void Client::SetTimeoutForTest(std::chrono::nanoseconds timeout) {
  xnet::http::ClientOptions options = processTransport();
  options.timeouts.overall = timeout;
  http_ = xnet::http::Client(options);
}

Result<std::string> Client::compress(std::string_view json) {
  if (!deflater_) {
    deflater_ = std::make_unique<core::gzip::Writer>(
        core::gzip::Options{.level = compressionLevel_ < 0 ? -1 : compressionLevel_});
  }
  std::string out;
  Status done = deflater_->Append(json, &out);
  if (!done) {
    return Fail(done.error());
  }
  return out;
}

void Client::count(const std::string& path, uint64_t size) {
  std::lock_guard lock(statsMux_);
  ++requestCount_;
  if (size > 0) {
    bytesSent_[TrafficKey(path)] += size;
  }
}

Client::Stats Client::GetStats() const {
  Stats s;
  AddStatsTo(s);
  return s;
}

void Client::AddStatsTo(Stats& total) const {
  std::lock_guard lock(statsMux_);
  total.requests += requestCount_;
  for (const auto& [key, bytes] : bytesSent_) {
    total.bytes += bytes;
    total.bytes_by_key[key] += bytes;
  }
}

Task<CallResult> Client::makeRequest(std::string method, std::string path, JsonBody body,
                                     ResultReader result) {
  CallResult out;
  if (readOnly_ && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{200, "200 OK", {}};
    co_return out;
  }

  xnet::http::Request request;
  uint64_t size = 0;
  if (body) {
    if (!*body) {
      out.error = body->error();
      co_return out;
    }
    auto zipped = compress(**body);
    if (!zipped) {
      out.error = zipped.error();
      co_return out;
    }
    request.body = std::move(*zipped);
    size = request.body.size();
  }

  request.method = method;
  request.url = base_uri_ + "/" + std::string(kApiVersion) + path;
  if (!validMethod(method)) {
    out.error = Error("net/http: invalid method \"" + method + "\"");
    co_return out;
  }
  if (auto url = xnet::ParseHttpUrl(request.url); !url) {
    out.error =
        Error("parse \"" + xnet::WithoutUserinfo(request.url) + "\": " + url.error().message());
    co_return out;
  }
  for (const auto& [name, value] : Headers) {
    request.headers.emplace_back(canonicalHeaderKey(name), value);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Encoding", "gzip");
  }

  auto cancel = std::make_shared<xnet::CancelContext>();
  cancel->CancelAfter(http_.Timeout());
  request.cancel = cancel;
  std::string url_text = request.url;
  Result<xnet::http::Response> answer = co_await http_.Do(std::move(request));
  cancel->Disarm();

  std::optional<xnet::http::Response> response;
  if (answer) {
    response = std::move(*answer);
    out.response = ApiResponse{response->status_code, response->StatusText(), response->headers};
  } else {
    out.error = answer.error();
  }

  bool consumed = false;
  if (response && followable(response->status_code)) {
    if (auto location = response->Header("Location")) {
      auto target = xnet::ResolveReference(url_text, *location);
      out.error =
          target ? Error(method + " " + *target + ": " + std::string(kRedirectRefused))
                 : Error("failed to parse Location header " +
                         core::format::Sprintf("%q", *location) + ": " + target.error().message());
      // The body of an answer that is not followed is closed unread.
      consumed = true;
    }
  }
  if (!out.error && response && response->status_code > 299) {
    out.error = Error(core::format::Sprintf("HTTP Status Code: %s [sending %d bytes]",
                                            response->StatusText(), size));
  }
  if (response && !consumed && result && response->content_length != 0 && method != "HEAD") {
    consumed = true;
    bool empty = response->body.find_first_not_of(" \t\r\n") == std::string::npos;
    // An empty answer of undeclared length is no error; a declared one that reads as nothing
    // is.
    if (empty && response->content_length > 0 && !out.error) {
      out.error = Error("EOF");
    } else if (Status read = result(empty ? std::string_view() : response->body);
               !read && !out.error) {
      out.error = read.error();
    }
  }
  count(path, size);
  if (response && !out.error && !consumed && Log_ && !response->body.empty()) {
    warnf(*Log_, "%s %s unexpected payload[%d] %q", method, path, response->body.size(),
          preview(response->body));
  }
  co_return out;
}

Task<CallResult> AgentsService::CheckIn(uint64_t host_id, std::string agent_name,
                                        AgentStatus status) {
  co_return co_await client_->makeRequest("POST", agentPath(host_id, agent_name, "/checkin"),
                                          MarshalAgentStatus(status), nullptr);
}

Task<AgentsService::Config> AgentsService::GetConfig(uint64_t host_id, std::string agent_name) {
  Config out;
  auto* values = &out.values;
  out.call = co_await client_->makeRequest(
      "GET", agentPath(host_id, agent_name, "/config"), std::string("{}"),
      [values](std::string_view body) { return readConfigMap(body, values); });
  co_return out;
}

ConfigData MaskConfigData(const ConfigData& data) {
  ConfigData out;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem copy = elem;
    bool secret = elem.Sensitive || name.rfind("secret-", 0) == 0;
    if (secret && copy.Value && !copy.Value->empty()) {
      copy.Value = "secret";
    } else if (name == "proxy-uri" && copy.Value) {
      copy.Value = xnet::proxy::RedactUrlText(*copy.Value);
    }
    out.Elems.emplace(name, std::move(copy));
  }
  return out;
}

Task<CallResult> AgentsService::ReportConfig(uint64_t host_id, std::string agent_name,
                                             ConfigData data) {
  std::map<std::string, std::string> dropped;
  auto* sink = &dropped;
  co_return co_await client_->makeRequest(
      "PUT", agentPath(host_id, agent_name, "/config/current?version=1"),
      MarshalConfigData(MaskConfigData(data)),
      [sink](std::string_view body) { return readConfigMap(body, sink); });
}

Task<CallResult> AgentsService::SendProfile(uint64_t host_id, std::string agent_name,
                                            std::string profile_name, std::string profile) {
  co_return co_await client_->makeRequest(
      "POST", agentPath(host_id, agent_name, "/profiles/" + profile_name), MarshalProfile(profile),
      nullptr);
}

Task<CallResult> EventsService::Create(Event* event) {
  if (event->Group.empty()) {
    event->Group = "system";
  }
  co_return co_await client_->makeRequest("POST", "/events", MarshalEvent(*event), nullptr);
}

void ClientRegistry::Add(std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  clients_.push_back(std::move(client));
}

Client::Stats ClientRegistry::GetStats() const {
  Client::Stats total;
  ReadStats(total);
  return total;
}

void ClientRegistry::ReadStats(Client::Stats& out) const {
  out.requests = 0;
  out.bytes = 0;
  for (auto& [key, bytes] : out.bytes_by_key) {
    bytes = 0;
  }
  std::lock_guard lock(mu_);
  for (const auto& c : clients_) {
    c->AddStatsTo(out);
  }
}

ClientRegistry& DefaultRegistry() {
  static auto* registry = new ClientRegistry();
  return *registry;
}

std::shared_ptr<Client> NewClient(std::string token, ClientRegistry& registry) {
  auto client = std::make_shared<Client>(std::move(token));
  registry.Add(client);
  return client;
}

Client::Stats GetStats() { return DefaultRegistry().GetStats(); }
void ReadStats(Client::Stats& out) { DefaultRegistry().ReadStats(out); }

}  // namespace qb::api
