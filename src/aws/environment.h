#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb::aws {

// What the AWS settings are read from: the process's AWS_* variables and the home directory of
// ~/.aws. Tests build their own instead of touching the process environment.
struct Environment {
  std::map<std::string, std::string, std::less<>> vars;
  std::string home;

  // The AWS_* variables of this process, its HTTP proxy variables (HTTPS_PROXY, HTTP_PROXY,
  // NO_PROXY and their lower-case forms) and $HOME (else this user's entry in /etc/passwd).
  static Environment FromProcess();

  // Unset and empty read alike: the AWS tools treat an empty variable as absent.
  std::optional<std::string> Get(std::string_view name) const;
  // True when the variable says "true", in any case.
  bool IsTrue(std::string_view name) const;
  // A path from the environment with a leading "~/" taken from home.
  std::string ExpandHome(std::string path) const;
};

// The home directory of user uid in passwd, the text of /etc/passwd; empty when it has no entry.
std::string HomeInPasswd(std::string_view passwd, uint32_t uid);

}  // namespace qb::aws
