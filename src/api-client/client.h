#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/exchange.h"
#include "api-client/payloads.h"
#include "core/base/result.h"
#include "core/format/format.h"
#include "core/gzip/gzip.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "xnet/http.h"

namespace qb::api {

using core::runtime::Task;

// This library's version, as the User-Agent shows it.
inline constexpr std::string_view kClientVersion = "v0.2.4";
// How long one call may take, from dialing to the last byte of the answer.
inline constexpr std::chrono::seconds kCallTimeout{60};

// The API endpoint the clients made from now on use, without a trailing slash. The agent sets it
// from api-uri at start-up, before it makes its client.
const std::string& BaseURI();
void SetBaseURI(std::string uri);

// Whether uri can serve as the endpoint: each resource's path is appended to it, so it may end
// in neither a query nor a fragment (which would take every path in, or drop it), and a "@" in
// its path means a password holding "/" rather than a path. The error names the URL, without
// user information, and the reason.
Status CheckBaseURI(std::string_view uri);

// Where a client's warnings about unexpected answers go: anything with a Warnf. Called on the
// loop thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view format, std::span<const core::format::Arg> args) = 0;
};

// The agent's leveled logger as a Logger: the warnings go to the agent's log at WARN.
std::shared_ptr<Logger> LeveledLogger();

// One answer of the API. A muted write (read-only mode) yields 200 "200 OK" with no headers.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  xnet::http::Headers Header;
};

// What a call gives back: the answer when one came, and the error. Both can be there (a status
// above 299, a refused redirect, an unreadable answer); the error alone after a failed exchange.
struct CallResult {
  std::optional<ApiResponse> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// A request body: the JSON text, or the writer's reason for not making one.
using JsonBody = std::optional<Result<std::string>>;

class Client;

// The agent's resources; each handle refers to its client, which must outlive it.
class AgentsService {
 public:
  explicit AgentsService(Client* client) : client_(client) {}
  Task<CallResult> CheckIn(uint64_t host_id, std::string agent_name, AgentStatus status);
  struct Config {
    std::map<std::string, std::string> values;
    CallResult call;
  };
  Task<Config> GetConfig(uint64_t host_id, std::string agent_name);
  // Sends a masked copy: see MaskConfigData.
  Task<CallResult> ReportConfig(uint64_t host_id, std::string agent_name, ConfigData data);
  Task<CallResult> SendProfile(uint64_t host_id, std::string agent_name, std::string profile_name,
                               std::string profile);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* client) : client_(client) {}
  // Sets event->Group to "system" when it is empty, in the caller's record, then posts it. The
  // event must stay valid until the call completes.
  Task<CallResult> Create(Event* event);

 private:
  Client* client_;
};

// The copy of a configuration report that leaves the process: the value of an option marked
// sensitive, or whose name begins with "secret-", becomes "secret" when it is not empty; the
// password in the proxy URL (proxy-uri) becomes "secret" too.
ConfigData MaskConfigData(const ConfigData& data);

// The API client: authenticated, gzip-compressed JSON requests over the process-wide transport,
// with a 60 s limit per exchange, redirects refused, a read-only mode that mutes every write, and
// traffic counters. One per process, made at start-up and never destroyed.
//
// The 60 s limit is this client's alone: it fires the request's cancel signal, so a call that
// runs past it fails with "<METHOD> <url>: http: request canceled" after the transport's two
// CancelRequest lines; its HTTP client has no overall limit of its own to race with it.
//
// Loop thread: every call is a Task whose whole exchange runs asynchronously on the loop;
// several may run at once. The settings (Headers, read-only, Log) are written during start-up
// only. The counters are guarded by their own lock (statsMux), so GetStats may read them from
// anywhere. The token is sent only in the Authorization header and never appears in an error
// or a log line.
class Client {
 public:
  // Use NewClient.
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Header name → value, sent with every request under the canonical form of the name.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{this};
  EventsService Events{this};

  void SetReadOnly(bool read_only) { readOnly_ = read_only; }
  bool ReadOnly() const { return readOnly_; }
  void SetLog(std::shared_ptr<Logger> log) { Log_ = std::move(log); }
  const std::string& BaseUri() const { return base_uri_; }

  // The engine under every resource: path begins with "/" and may carry a query; body is the
  // JSON text to compress and send (none for no body); result reads a JSON answer.
  Task<CallResult> makeRequest(std::string method, std::string path, JsonBody body,
                               ResultReader result);

  struct Stats {
    uint64_t requests = 0;
    uint64_t bytes = 0;
    std::map<std::string, uint64_t> bytes_by_key;
  };
  Stats GetStats() const;
  // Adds this client's counters to total. Reading into the same Stats every second reuses its
  // map, so a steady reader allocates nothing once every traffic key has been seen.
  void AddStatsTo(Stats& total) const;

  // The 60 s limit of an exchange, shortened by tests that wait for it.
  void SetTimeoutForTest(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

 private:
  Result<std::optional<std::string>> encodeBody(const JsonBody& body);
  Result<std::string> compress(std::string_view json);
  Task<Result<xnet::http::Response>> send(xnet::http::Request request);
  void count(const std::string& path, uint64_t size);

  xnet::http::Client http_;
  std::chrono::nanoseconds timeout_ = kCallTimeout;
  std::string token_;
  std::string base_uri_;
  // NOLINTBEGIN(readability-identifier-naming): the names the design gives these members
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::shared_ptr<Logger> Log_;
  // NOLINTEND(readability-identifier-naming)
  // NOLINTBEGIN(readability-identifier-naming): the names the design gives these members
  mutable core::runtime::Mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_;
  uint64_t requestCount_ = 0;
  // NOLINTEND(readability-identifier-naming)
};

// Every client made by NewClient, in creation order; clients are never removed. Tests make their
// own registry so that the process's stays untouched.
class ClientRegistry {
 public:
  void Add(std::shared_ptr<Client> client);
  // Totals over every client: requests, bytes, bytes per traffic key (summed across clients).
  Client::Stats GetStats() const;
  // The same totals written into out, whose map is reused (keys are never removed).
  void ReadStats(Client::Stats& out) const;

 private:
  mutable core::runtime::Mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
};

ClientRegistry& DefaultRegistry();

// Makes a client with the token, the five standard headers and the current BaseURI(), and adds
// it to the registry.
std::shared_ptr<Client> NewClient(std::string token, ClientRegistry& registry = DefaultRegistry());

// The module-level totals of the process's registry, for the API-traffic collector.
Client::Stats GetStats();
void ReadStats(Client::Stats& out);

// The traffic key of a path: its first segment ("hosts", "events"), or "_".
std::string TrafficKey(std::string_view path);

}  // namespace qb::api
