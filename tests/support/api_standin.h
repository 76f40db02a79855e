#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace qb::testing {

// The stand-in API (tools/api-standin) run by a test on a free loopback port, stopped with the
// object. Every request it receives is recorded as one JSON object (method, target, path, query,
// headers as [name, value] pairs in order, content_encoding, raw_length, body inflated, json
// parsed or null, status answered, tls).
class ApiStandin {
 public:
  struct Options {
    std::string rules = "[]";  // JSON array of rules (see qb-api-standin --help)
    std::string config;        // JSON object of texts for the configuration fetch; "" for {}
    bool plain = false;        // HTTP rather than HTTPS
    std::string cert_file;     // the server's identity; a self-signed one when empty
    std::string key_file;
  };
  explicit ApiStandin(Options options);
  ApiStandin() : ApiStandin(Options{}) {}
  ~ApiStandin();
  ApiStandin(const ApiStandin&) = delete;
  ApiStandin& operator=(const ApiStandin&) = delete;

  bool Up() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  // "https://localhost:<port>" (or http://), the base URI clients use.
  std::string BaseUri() const;
  // The certificate the stand-in presents (PEM) and a file holding it.
  std::string CertPem() const;
  std::string CertFile() const { return dir_ / "cert.pem"; }
  // The requests so far, oldest first.
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least n requests were recorded; false after limit.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::string Output() const;

 private:
  TempDir dir_;
  bool plain_ = false;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The value of a recorded request's header (first of that name, case-insensitive), or "".
std::string RecordedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace qb::testing
