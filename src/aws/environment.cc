#include "aws/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

extern char** environ;

namespace qb::aws {

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, 4) == "AWS_") {
      env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    env.home = home;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      env.home = found->pw_dir;
    }
  }
  return env;
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) {
    return std::nullopt;
  }
  return it->second;
}

bool Environment::IsTrue(std::string_view name) const {
  auto v = Get(name);
  if (!v) {
    return false;
  }
  std::string lower = *v;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true";
}

std::string Environment::ExpandHome(std::string path) const {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    return home + path.substr(1);
  }
  return path;
}

}  // namespace qb::aws
