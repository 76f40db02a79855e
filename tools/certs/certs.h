#pragma once

#include <chrono>
#include <string>
#include <vector>

// Throwaway certificates made in memory: for the TLS tests and for the stand-in API tool, which
// serves HTTPS on loopback. A library under tools/ because a tool links it; the tests link it
// from here as they link the other tool libraries.
namespace qb::tools::certs {

// A certificate and its private key, both PEM.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// A throwaway certification authority, made in memory for one test run.
Identity MakeCa(const std::string& common_name);
// A certification authority whose certificate ca signs (an intermediate). Its cert_pem holds its
// own certificate only.
Identity MakeIntermediateCa(const Identity& ca, const std::string& common_name);

enum class Validity { kCurrent, kExpired };

// A server certificate signed by ca, valid for the given DNS names and IP addresses (or one that
// expired an hour ago).
Identity MakeServerCert(const Identity& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips,
                        Validity validity = Validity::kCurrent);

// A self-signed certificate that is its own authority, for a server that hands clients its
// certificate file to trust: valid for the given names and addresses, from an hour ago for
// valid_for.
Identity MakeSelfSignedServer(const std::string& common_name,
                              const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ips, std::chrono::seconds valid_for);

}  // namespace qb::tools::certs
