/*
 * Builds small directory trees shaped like several Linux distributions inside a temporary
 * directory and checks which certificate bundle and which hashed directory FindSystemRoots picks
 * from them. Each case is a list of entries that lay writes out; the temporary path then goes to
 * FindSystemRoots as the root of the host. Expected paths are written as on a real host, so the
 * temporary root is put in front of them before they are compared. A search that finds nothing is
 * checked through its whole message, which makes the order of the places part of the contract.
 */
#include "xnet/system_roots.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certs/certs.h"
#include "support/child_process.h"
#include "xnet/roots.h"

namespace qb::xnet {
namespace {

// The name a hashed directory gives the certificate of pem.
std::string hashedName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Room for eight lower-case hex digits, ".0" and the terminator. This is the form under which
  // OpenSSL looks a subject up in a hashed directory; the number after the dot counts up when
  // several certificates share a hash, so 0 is the first.
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// What a layout holds at a path under the stand-in root.
struct Entry {
  enum Kind { kFile, kLink, kDir };
  std::string path;
  std::string content;  // the file's text, or where the link points (relative, as it stays
                        // inside the stand-in root)
  Kind kind = kFile;
};

void lay(const testing::TempDir& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    // The path is appended as text because joining with the filesystem slash operator would drop
    // the root in front of an absolute path. For the same reason each entry's path has to begin
    // with a slash, which the kFile branch strips again for Write.
    std::filesystem::path at = root.Path() + e.path;
    std::filesystem::create_directories(at.parent_path());
    switch (e.kind) {
      case Entry::kFile:
        root.Write(e.path.substr(1), e.content);
        break;
      case Entry::kLink:
        // The target need not exist when the link is made, so a case may leave a link dangling or
        // list it before the file it leads to.
        std::filesystem::create_symlink(e.content, at);
        break;
      case Entry::kDir:
        std::filesystem::create_directories(at);
        break;
    }
  }
}

TEST(SystemRootsTest, OpenSslsOwnDefaultComesFirst) {
  // The static agent is built with Debian's libssl: its default is where Debian's openssl
  // package links the system bundle, so a Debian host goes on trusting exactly that.
  ASSERT_FALSE(SystemRootPlaces().empty());
  EXPECT_EQ(SystemRootPlaces()[0].bundle, X509_get_default_cert_file());
  EXPECT_EQ(SystemRootPlaces()[0].hashed_dir, X509_get_default_cert_dir());
}

TEST(SystemRootsTest, TakesTheFirstBundleThatHoldsACertificate) {
  const std::string ca = tools::certs::MakeCa("qb layout root").cert_pem;
  const std::string bundle = std::string(EmbeddedRoots()) + ca;
  const std::string hashed = hashedName(ca);
  // A good certificate followed by a block that holds none. The first certificate could be read,
  // yet the whole file has to be passed over.
  const std::string broken = ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string rhel = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string extracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const std::string suse = "/etc/ssl/ca-bundle.pem";
  const std::string alpine = "/etc/ssl/cert.pem";
  const std::string default_file = X509_get_default_cert_file();
  const std::string default_dir = X509_get_default_cert_dir();
  // From /usr/lib/ssl three steps up reach the temporary root, so ../../../etc/ssl/certs ends at
  // /etc/ssl/certs inside it. With another default directory the links would lead elsewhere and
  // the cases would prove nothing.
  ASSERT_EQ(default_file, "/usr/lib/ssl/cert.pem");  // the links below are written for it

  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string bundle;  // the path chosen, "" for none
    std::string dir;     // the hashed directory chosen, "" for none
  };
  // When a bundle is chosen, the directory expected is the one that belongs to that bundle's
  // place, if it exists, even with no hashed certificate in it. That is why the SUSE bundle after
  // a broken RHEL one yields no directory although /etc/pki/tls/certs exists. Without a bundle, a
  // directory counts only if it holds a certificate under a hashed name.
  const std::vector<Case> cases = {
      {"Debian and Ubuntu with the openssl package",
       {{debian, bundle},
        {"/etc/ssl/certs/" + hashed, ca},
        {default_file, "../../../etc/ssl/certs/ca-certificates.crt", Entry::kLink},
        {default_dir, "../../../etc/ssl/certs", Entry::kLink},
        // A second layout on the same host changes nothing.
        {rhel, bundle}},
       default_file,
       default_dir},
      {"Debian and Ubuntu without the openssl package",
       {{debian, bundle}, {rhel, bundle}},
       debian,
       "/etc/ssl/certs"},
      {"Fedora, RHEL, CentOS, Amazon Linux",
       {{extracted, bundle},
        {rhel, "../../ca-trust/extracted/pem/tls-ca-bundle.pem", Entry::kLink},
        {"/etc/pki/ca-trust/extracted/pem/directory-hash/" + hashed, ca}},
       rhel,
       "/etc/pki/tls/certs"},
      {"the extracted bundle without the classic link",
       {{extracted, bundle}, {"/etc/pki/ca-trust/extracted/pem/directory-hash/" + hashed, ca}},
       extracted,
       "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      {"SUSE", {{suse, bundle}, {"/etc/ssl/certs/" + hashed, ca}}, suse, "/etc/ssl/certs"},
      {"Alpine, with no hashed directory", {{alpine, bundle}}, alpine, ""},
      {"an empty bundle is passed over",
       {{default_file, ""}, {rhel, bundle}},
       rhel,
       "/etc/pki/tls/certs"},
      {"a bundle without a certificate is passed over",
       {{debian, "# no certificate in here\n"}, {alpine, bundle}},
       alpine,
       "/etc/ssl/certs"},
      {"a bundle with a block that does not parse is passed over",
       {{rhel, broken}, {suse, bundle}},
       suse,
       ""},
      {"a directory where a bundle belongs is passed over",
       {{rhel, "", Entry::kDir}, {alpine, bundle}},
       alpine,
       ""},
      {"Debian's links with nothing behind them",
       {{default_file, "../../../etc/ssl/certs/ca-certificates.crt", Entry::kLink},
        {default_dir, "../../../etc/ssl/certs", Entry::kLink},
        {rhel, bundle}},
       rhel,
       "/etc/pki/tls/certs"},
      {"a link to a bundle already found empty",
       {{debian, "# no certificate in here\n"},
        {default_file, "../../../etc/ssl/certs/ca-certificates.crt", Entry::kLink},
        {extracted, bundle}},
       extracted,
       ""},
      {"a hashed directory alone", {{"/etc/ssl/certs/" + hashed, ca}}, "", "/etc/ssl/certs"},
      {"a hashed directory alone, Debian's link to it first",
       {{"/etc/ssl/certs/" + hashed, ca}, {default_dir, "../../../etc/ssl/certs", Entry::kLink}},
       "",
       default_dir},
      {"a hashed link into a directory of certificates",
       {{"/etc/ssl/certs/ca.pem", ca}, {"/etc/ssl/certs/" + hashed, "ca.pem", Entry::kLink}},
       "",
       "/etc/ssl/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that no file of an earlier layout can be picked up.
    testing::TempDir root;
    lay(root, c.entries);
    Result<SystemRoots> found = FindSystemRoots(root.Path());
    ASSERT_TRUE(found) << found.error().message();
    // A hashed directory alone is still a success: the result then has a null bundle and an empty
    // path.
    if (c.bundle.empty()) {
      EXPECT_EQ(found->bundle, nullptr);
      EXPECT_EQ(found->bundle_path, "");
    } else {
      ASSERT_NE(found->bundle, nullptr);
      // The path is the one that was looked up, not the target of a link: the Debian case expects
      // /usr/lib/ssl/cert.pem.
      EXPECT_EQ(found->bundle_path, root.Path() + c.bundle);
      // The public roots alone number more than a hundred, so an index that took in just the one
      // added certificate would fail here.
      EXPECT_GT(found->bundle->size(), 100u);
    }
    EXPECT_EQ(found->hashed_dir, c.dir.empty() ? "" : root.Path() + c.dir);
  }
}

TEST(SystemRootsTest, FindingNothingNamesEveryPlaceLookedAt) {
  const std::string ca = tools::certs::MakeCa("qb layout root").cert_pem;
  // Cuts the ".0" off, leaving the eight digits to which the cases attach other endings.
  const std::string hash = hashedName(ca).substr(0, 8);
  struct Case {
    std::string name;
    std::vector<Entry> entries;
  };
  // The second host has real certificate text in several files, but under names that a hashed
  // lookup does not accept, so none of it may count.
  const std::vector<Case> cases = {
      {"an empty host", {}},
      {"places that hold no certificate",
       {{"/etc/ssl/certs/ca-certificates.crt", ""},
        {"/etc/ssl/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"/etc/pki/tls/certs/README", ca},
        // A revocation list, an upper-case hash and a dangling link are no certificates.
        {"/etc/ssl/certs/" + hash + ".r0", ca},
        {"/etc/ssl/certs/3513523F.0", ca},
        {"/etc/ssl/certs/" + hash + ".0", "missing.pem", Entry::kLink},
        {"/etc/pki/ca-trust/extracted/pem/directory-hash", "", Entry::kDir}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    lay(root, c.entries);
    Result<SystemRoots> found = FindSystemRoots(root.Path());
    ASSERT_FALSE(found);
    // Puts the root before each path and joins them with commas: for the root /tmp/r, the paths /a
    // and /b become "/tmp/r/a, /tmp/r/b".
    auto under = [&](const std::vector<std::string>& paths) {
      std::string out;
      for (const std::string& p : paths) {
        out.append(out.empty() ? "" : ", ").append(root.Path()).append(p);
      }
      return out;
    };
    // Bundles and directories are listed in search order. /etc/ssl/certs serves the Debian, SUSE
    // and Alpine bundles alike but is named once.
    EXPECT_EQ(found.error().message(),
              "tls: no trusted roots on this host: no certificate in " +
                  under({"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                         "/etc/pki/tls/certs/ca-bundle.crt",
                         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                         "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) +
                  ", and none in the hashed directories " +
                  under({"/usr/lib/ssl/certs", "/etc/ssl/certs", "/etc/pki/tls/certs",
                         "/etc/pki/ca-trust/extracted/pem/directory-hash"}) +
                  "; install the CA certificates package or name a bundle in SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace qb::xnet
