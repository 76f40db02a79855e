/*
 * Picks a SOCKS5 dialer from environment variables, read through a function the caller supplies.
 * FromEnvironment hands the variable names in order to fromEnvironment, where null means "try the
 * next one". If none works, the caller gets its own direct pointer back and can detect that by
 * comparing.
 */
#include "xnet/proxy/environment.h"

#include <cstdlib>
#include <utility>

#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/proxy/url.h"

namespace qb::xnet::proxy {

namespace {

// Allocated once and never deleted, so the slot stays usable while other statics are destroyed at
// exit.
std::shared_ptr<Dialer>& directDialerSlot() {
  static auto* slot = new std::shared_ptr<Dialer>(std::make_shared<TcpDialer>());
  return *slot;
}

}  // namespace

Environment ProcessEnvironment() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value == nullptr ? "" : value);
  };
}

std::shared_ptr<Dialer> directDialer() { return directDialerSlot(); }

void SetDirectDialer(std::shared_ptr<Dialer> dialer) { directDialerSlot() = std::move(dialer); }

std::shared_ptr<Dialer> fromEnvironment(std::string_view name, const Environment& env,
                                        std::shared_ptr<Dialer> direct) {
  std::string value = env(name);
  if (value.empty()) {
    return nullptr;
  }
  if (value.find("://") == std::string::npos) {
    value.insert(0, "socks://");
  }
  Result<Url> url = ParseUrl(value);
  if (!url) {
    return nullptr;
  }
  Result<std::shared_ptr<Dialer>> socks = FromURL(&*url, direct);
  if (!socks) {
    return nullptr;
  }
  std::string no_proxy = env("NO_PROXY");
  if (no_proxy.empty()) {
    no_proxy = env("no_proxy");
  }
  if (no_proxy.empty()) {
    return *socks;
  }
  auto per_host = std::make_shared<PerHost>(*socks, std::move(direct));
  per_host->AddFromString(no_proxy);
  return per_host;
}

std::shared_ptr<Dialer> FromEnvironment(const Environment& env, std::shared_ptr<Dialer> direct) {
  for (std::string_view name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (std::shared_ptr<Dialer> dialer = fromEnvironment(name, env, direct)) {
      return dialer;
    }
  }
  return direct;
}

std::shared_ptr<Dialer> FromEnvironment() {
  return FromEnvironment(ProcessEnvironment(), directDialer());
}

}  // namespace qb::xnet::proxy
