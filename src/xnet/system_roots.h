#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/root_index.h"

namespace qb::xnet {

// Where a family of distributions keeps the bundle of roots it trusts for TLS, and the hashed
// directory (certificates named by subject hash) that goes with it.
struct RootPlace {
  std::string bundle;
  std::string hashed_dir;
};

// The places the system's roots are looked for when the environment names none (neither
// SSL_CERT_FILE nor SSL_CERT_DIR is set), in the order they are tried. OpenSSL's compiled-in
// default comes first, so that a host where it exists trusts what it always trusted.
std::span<const RootPlace> SystemRootPlaces();

// The system's roots as found: the first bundle of SystemRootPlaces() that exists and holds at
// least one certificate, with its hashed directory when that exists; or, when no bundle does,
// the first hashed directory that holds a certificate, alone.
struct SystemRoots {
  std::unique_ptr<RootIndex> bundle;  // null when only a hashed directory was found
  std::string bundle_path;
  std::string hashed_dir;  // empty when there is none
};

// Looks for the system's roots in the places of SystemRootPlaces() under root, a directory that
// stands for "/" ("" for the host's own file system). Each place is checked with stat first, a
// file already looked at under another name (a symbolic link) is not read again, and a bundle
// with a block that does not parse counts as holding nothing, as OpenSSL's own loading of it
// would. Fails with an error naming every place looked at when none holds a certificate.
Result<SystemRoots> FindSystemRoots(std::string_view root = "");

}  // namespace qb::xnet
