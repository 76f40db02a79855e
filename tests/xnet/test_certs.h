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
// A server certificate signed by ca, valid for the given DNS names and IP addresses.
Identity MakeServerCert(const Identity& ca, const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ips);

}  // namespace qb::xnet::testing
