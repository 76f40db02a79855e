#include "xnet/system_roots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <openssl/x509.h>

namespace qb::xnet {

namespace {

// One row per layout, each from the distribution's own documentation of its trust store. A host
// has one of them; the order only matters where a host carries more than one, and there the
// first is the file its own OpenSSL reads.
std::vector<RootPlace> makePlaces() {
  return {
      // OpenSSL's compiled-in default: for Debian's libssl, which this program is built with,
      // /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs, links that Debian's openssl package makes
      // to the two below. First, so that a host where they exist trusts what it always did.
      {X509_get_default_cert_file(), X509_get_default_cert_dir()},
      // Debian and Ubuntu (update-ca-certificates(8)): the concatenation of every activated CA
      // certificate, beside their hashed links. Arch Linux, Gentoo and Alpine's ca-certificates
      // write the same file; a host without the openssl package has only this one.
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      // Fedora, RHEL, CentOS and Amazon Linux (update-ca-trust(8)): the classic file name, a link
      // to the extracted bundle below since RHEL 7, a file of its own before. The directory is
      // their OpenSSL's default hashed directory.
      {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"},
      // The bundle update-ca-trust extracts, for a host that lacks the classic link; newer
      // releases put a hashed directory beside it.
      {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      // SUSE and openSUSE (their update-ca-certificates(8)): the bundle at its compatibility
      // path, and the hashed directory their OpenSSL reads.
      {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"},
      // Alpine: the default file of its OpenSSL, built with /etc/ssl as its directory.
      {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
  };
}

// A file or directory, known by device and inode: two paths that reach one of them (Debian's
// links from /usr/lib/ssl) lead to one read.
struct Seen {
  dev_t dev;
  ino_t ino;
  bool operator==(const Seen&) const = default;
};

bool firstVisit(std::vector<Seen>& seen, const struct stat& st) {
  Seen s{st.st_dev, st.st_ino};
  if (std::find(seen.begin(), seen.end(), s) != seen.end()) {
    return false;
  }
  seen.push_back(s);
  return true;
}

// The name a hashed directory gives a certificate: eight lowercase hex digits of the subject
// hash, a dot and a sequence number ("3513523f.0"). Revocation lists ("3513523f.r0") do not count.
bool isHashedCertificateName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') {
    return false;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  return std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// True when dir holds at least one certificate by its hashed name that leads to a file (links
// are followed: the usual entries are links to the certificates themselves).
bool holdsHashedCertificate(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (isHashedCertificateName(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += item;
  }
  return out;
}

}  // namespace

std::span<const RootPlace> SystemRootPlaces() {
  static const std::vector<RootPlace> kPlaces = makePlaces();
  return kPlaces;
}

Result<SystemRoots> FindSystemRoots(std::string_view root) {
  std::vector<Seen> seen;
  std::vector<std::string> bundles;
  for (const RootPlace& place : SystemRootPlaces()) {
    std::string path = std::string(root) + place.bundle;
    bundles.push_back(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        !firstVisit(seen, st)) {
      continue;
    }
    std::unique_ptr<RootIndex> index = RootIndex::FromFile(path.c_str(), BrokenBlocks::kVoidAll);
    if (index == nullptr || index->size() == 0) {
      continue;
    }
    SystemRoots found{std::move(index), std::move(path), {}};
    std::string dir = std::string(root) + place.hashed_dir;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found.hashed_dir = std::move(dir);
    }
    return found;
  }

  // No bundle: a host may keep its roots as a hashed directory alone.
  std::vector<std::string> dirs;
  for (const RootPlace& place : SystemRootPlaces()) {
    std::string dir = std::string(root) + place.hashed_dir;
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) {
      continue;
    }
    dirs.push_back(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && firstVisit(seen, st) &&
        holdsHashedCertificate(dir)) {
      return SystemRoots{nullptr, {}, std::move(dir)};
    }
  }
  return Fail("tls: no trusted roots on this host: no certificate in " + joined(bundles) +
              ", and none in the hashed directories " + joined(dirs) +
              "; install the CA certificates package or name a bundle in SSL_CERT_FILE");
}

}  // namespace qb::xnet
