#include "aws/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/runtime/read_file.h"

extern char** environ;

namespace qb::aws {

namespace {

// The variables the AWS tools' HTTP clients take their proxy from. ALL_PROXY and SOCKS_SERVER
// are not among them: the SDKs do not read them, and an operator who set one for other programs
// would find the Parameter Store read going somewhere the AWS tools never sent it.
constexpr std::string_view kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                "http_proxy",  "NO_PROXY",    "no_proxy"};

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view name = entry.substr(0, eq);
    if (name.substr(0, 4) == "AWS_" ||
        std::find(std::begin(kProxyVariables), std::end(kProxyVariables), name) !=
            std::end(kProxyVariables)) {
      env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    env.home = home;
  } else {
    // Read as a file, not through getpwuid: behind the name-service switch a static binary loads
    // the shared objects of the glibc it was linked with, which on another host can fail or
    // crash. A daemon started without HOME (a service manager's default) takes this path.
    env.home =
        HomeInPasswd(core::runtime::ReadWholeFile("/etc/passwd").value_or(std::string()), getuid());
  }
  return env;
}

std::string HomeInPasswd(std::string_view passwd, uint32_t uid) {
  const std::string id = std::to_string(uid);
  while (!passwd.empty()) {
    size_t eol = passwd.find('\n');
    std::string_view line = passwd.substr(0, eol);
    passwd = eol == std::string_view::npos ? std::string_view() : passwd.substr(eol + 1);
    // name:password:uid:gid:comment:home:shell
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) {
        break;
      }
      start = colon + 1;
    }
    if (fields.size() >= 6 && fields[2] == id) {
      return std::string(fields[5]);
    }
  }
  return {};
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
