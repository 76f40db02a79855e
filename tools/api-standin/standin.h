#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::tools::standin {

// What the stand-in answers to the requests one rule matches. The first rule whose method and
// path match decides; "path" matches the request's path exactly, or every path it begins when it
// ends in "*". Without a matching rule the agent's resources get their usual answers.
struct Rule {
  std::string method;  // empty: any
  std::string path;
  int status = 200;
  std::string body;  // sent as is; "body_json" in the rules file is written out here
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;           // wait before answering
  bool hang = false;          // never answer; the connection stays open until the client leaves
  bool endless_body = false;  // headers promising more body than ever comes, then silence
  // With endless_body: instead of silence, one more byte of body every trickle_ms, for ever, so
  // that no read ever waits long enough to time out.
  int trickle_ms = 0;
  // Headers and the body, then the connection is reset (a TCP RST, no TLS close_notify) before
  // the rest of the promised body: a server that dies mid-answer.
  bool reset = false;
  std::string redirect;  // a Location; the status defaults to 302
  bool gzip = false;     // the answer's body compressed, with Content-Encoding: gzip
  bool close = false;    // Connection: close, then close
  // The body runs to the end of the connection (no length), which is then closed at the TCP
  // level alone: no TLS close_notify, as many servers and load balancers do.
  bool until_close = false;
  int times = -1;  // how many requests it applies to; -1: all

  static std::optional<Rule> FromJson(const nlohmann::json& j, std::string* error);
};

struct Options {
  std::string listen = "127.0.0.1:0";
  bool tls = true;
  std::string cert_file;  // PEM; with key_file. A self-signed one is made when empty.
  std::string key_file;
  std::string write_cert_file;  // where the made certificate goes, for clients to trust
  std::string port_file;        // gets the port once listening
  std::string record_file;      // one JSON line per request
  std::string rules_file;       // a JSON array of rules
  std::string config_file;      // a JSON object of texts: the GetConfig answer
  bool quiet = false;           // no per-request lines on standard output
};

// The server: one thread accepting, one per connection (HTTP/1.1 keep-alive), all state behind
// one lock. Runs until the process ends.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  // Binds, prints "listening on ...", writes the port file, then serves for ever. Returns only
  // on a set-up failure, with its message.
  std::string Run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::tools::standin
