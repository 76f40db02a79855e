#include "xnet/roots.h"

#include <cstddef>
#include <mutex>
#include <string>

#include "log/log.h"

namespace qb::xnet {

extern const unsigned char kTrustBundle[];
extern const std::size_t kTrustBundleSize;

std::string_view EmbeddedRoots() {
  return {reinterpret_cast<const char*>(kTrustBundle), kTrustBundleSize};
}

Result<std::shared_ptr<const TlsConfig>> ConfigFromRoots(std::string_view pem, TlsVerify verify) {
  auto made = TlsConfig::Make(TlsOptions{std::string(pem), verify});
  if (!made) {
    return Fail("invalid PEM");
  }
  return made;
}

void LoadEmbeddedRoots(http::logTransport& transport) {
  static std::mutex mu;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) {
    return;
  }
  loaded = true;
  std::shared_ptr<const TlsConfig> current = transport.Tls();
  TlsVerify verify = current ? current->verify() : TlsVerify::kVerify;
  // The bundle is indexed where it lies in the program's image: no copy, and a root is parsed
  // only when a server's chain ends in it.
  auto roots = TlsConfig::MakeWithLastingRoots(EmbeddedRoots(), verify);
  if (!roots) {
    log::Fatal("invalid PEM");
  }
  transport.SetTls(*roots);
}

}  // namespace qb::xnet
