#pragma once

#include <string>
#include <vector>

namespace qb::xnet::testing {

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

}  // namespace qb::xnet::testing
