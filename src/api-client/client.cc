#include "api-client/client.h"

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

// No transport of its own: each request takes the process-wide one current at that moment. No
// overall limit either: the client enforces its own through the request's cancel signal (send).
xnet::http::ClientOptions processTransport() {
  xnet::http::ClientOptions options;
  options.timeout = std::chrono::nanoseconds::zero();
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

Status CheckBaseURI(std::string_view uri) {
  Result<xnet::UrlParts> parts = xnet::SplitUrl(uri);
  if (!parts) {
    // Each request reports a URL that does not read, as it would report any other.
    return Ok();
  }
  auto bad = [&](std::string_view why) {
    return Fail("\"" + xnet::WithoutUserinfo(uri) + "\": " + std::string(why));
  };
  if (parts->query) {
    return bad("a query would swallow the path of every request");
  }
  if (parts->fragment) {
    return bad("a fragment would swallow the path of every request");
  }
  if (parts->path.find('@') != std::string::npos) {
    return bad(xnet::kUserinfoPastAuthority);
  }
  return Ok();
}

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

Result<std::string> Client::compress(std::string_view json) {
  std::string out;
  // Bodies are a few kilobytes; the level is the operator's.
  Status done = core::gzip::Gzip(
      json, &out, core::gzip::SmallBodies(compressionLevel_ < 0 ? -1 : compressionLevel_));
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

Result<std::optional<std::string>> Client::encodeBody(const JsonBody& body) {
  if (!body) {
    return std::optional<std::string>();
  }
  if (!*body) {
    return Fail(body->error());
  }
  auto zipped = compress(**body);
  if (!zipped) {
    return Fail(zipped.error());
  }
  return std::optional<std::string>(std::move(*zipped));
}

Task<Result<xnet::http::Response>> Client::send(xnet::http::Request request) {
  auto cancel = std::make_shared<xnet::CancelContext>();
  cancel->CancelAfter(timeout_);
  request.cancel = cancel;
  Result<xnet::http::Response> answer = co_await http_.Do(std::move(request));
  cancel->Disarm();
  co_return answer;
}

Task<CallResult> Client::makeRequest(std::string method, std::string path, JsonBody body,
                                     ResultReader result) {
  CallResult out;
  if (readOnly_ && MutedInReadOnly(method)) {
    out.response = ApiResponse{200, "200 OK", {}};
    co_return out;
  }
  Result<std::optional<std::string>> encoded = encodeBody(body);
  if (!encoded) {
    out.error = encoded.error();
    co_return out;
  }
  uint64_t size = *encoded ? (*encoded)->size() : 0;
  Result<xnet::http::Request> request =
      BuildRequest(method, base_uri_, path, Headers, std::move(*encoded));
  if (!request) {
    out.error = request.error();
    co_return out;
  }
  std::string url = request->url;
  Result<xnet::http::Response> answer = co_await send(std::move(*request));
  if (!answer) {
    out.error = answer.error();
    count(path, size);
    co_return out;
  }
  out.response = ApiResponse{answer->status_code, answer->StatusText(), answer->headers};
  AnswerVerdict verdict = InterpretAnswer(method, url, *answer, size, result);
  out.error = std::move(verdict.error);
  count(path, size);
  if (!out.error && verdict.body_unread && Log_ && !answer->body.empty()) {
    warnf(*Log_, "%s %s unexpected payload[%d] %q", method, path, answer->body.size(),
          PayloadPreview(answer->body));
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
    } else if ((name == "proxy-uri" || name == "api-uri") && copy.Value) {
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
