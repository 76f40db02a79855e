/*
 * Exercises the TLS client against loopback servers and checks the root index against OpenSSL's
 * own certificate store. Most client tests go through secureRoundTrip, which dials, shakes hands
 * and exchanges one line, so a case passes either with the echoed line or with an exact error
 * message. The fixture's identities are made once and shared by its tests, while each server lives
 * inside a test. TrustTable crosses kinds of server certificate with ways of choosing roots. The
 * index tests compare lazily loaded roots with a store that holds the whole bundle, and then the
 * two ways of treating a broken block.
 */
#include "xnet/tls.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "support/child_process.h"
#include "xnet/dialer.h"
#include "xnet/root_index.h"
#include "xnet/roots.h"
#include "xnet/test_server.h"

namespace qb::xnet {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::ServerConn;
using testing::TestServer;
using tools::certs::Identity;
using tools::certs::MakeCa;
using tools::certs::MakeServerCert;

// Dials address, runs the handshake for server_name and exchanges one line over the result.
Task<Result<std::string>> secureRoundTrip(std::string address, std::string server_name,
                                          std::shared_ptr<const TlsConfig> config,
                                          std::chrono::nanoseconds timeout) {
  // A failure at any step, from dialing to the last read, ends the coroutine with that step's
  // error, so a test sees the message of the first thing that went wrong. The timeout goes to the
  // handshake alone and bounds neither the dial nor the exchange after it.
  TcpDialer dialer;
  auto tcp = co_await dialer.Dial("tcp", address);
  if (!tcp) {
    co_return Fail(tcp.error());
  }
  auto tls = co_await TlsClient(std::move(*tcp), config, server_name, timeout);
  if (!tls) {
    co_return Fail(tls.error());
  }
  std::string hello = "hello\n";
  Status sent = co_await (*tls)->WriteAll(std::span<const char>(hello.data(), hello.size()));
  if (!sent) {
    co_return Fail(sent.error());
  }
  std::string got;
  char buf[256];
  // Reads until the stream ends, not until a newline. The test server's handler returns after one
  // reply and the server then closes, which gives the read of 0 bytes that finishes the loop.
  for (;;) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n) {
      co_return Fail(n.error());
    }
    if (*n == 0) {
      co_return got;
    }
    got.append(buf, *n);
  }
}

class TlsClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The leaf comes last because ca_ signs it;
  // other_ca_ signs nothing here and serves as a root that does not vouch for the leaf.
  static void SetUpTestSuite() {
    ca_ = new Identity(MakeCa("qb test root"));
    other_ca_ = new Identity(MakeCa("qb other root"));
    leaf_ = new Identity(MakeServerCert(*ca_, {"localhost"}, {"127.0.0.1", "fe80::1"}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete leaf_;
  }
  // Makes a configuration from the given roots. Passing nullopt stands for the system's roots,
  // while a text replaces them.
  static std::shared_ptr<const TlsConfig> config(std::optional<std::string> roots,
                                                 TlsVerify verify = TlsVerify::kVerify) {
    auto c = TlsConfig::Make(TlsOptions{std::move(roots), verify});
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  static Identity* ca_;
  static Identity* other_ca_;
  static Identity* leaf_;
};
Identity* TlsClientTest::ca_ = nullptr;
Identity* TlsClientTest::other_ca_ = nullptr;
Identity* TlsClientTest::leaf_ = nullptr;

TEST_F(TlsClientTest, VerifiesChainAndName) {
  // One server takes the connections of all the cases in turn. When the client refuses the
  // certificate, the exchange never gets as far as the echo, so the error comes from verification
  // and not from the handler.
  TestServer server(
      [](ServerConn& c) {
        std::string line = c.ReadSome(64);
        c.Write("echo " + line);
      },
      *leaf_);
  struct Case {
    std::string name;
    std::string server_name;
    std::shared_ptr<const TlsConfig> config;
    std::string error;  // empty when the exchange works
  };
  // For an address with a zone, the part from the percent sign on is left out of the check:
  // fe80::1%lo matches the leaf's fe80::1, and fe80::2%lo is reported as fe80::2. The "system
  // roots" row reads what the host trusts, which does not include a root made for this run. The
  // last row has both a foreign root and a wrong name, so it can pass only if neither is checked.
  const std::vector<Case> cases = {
      {"trusted name", "localhost", config(ca_->cert_pem), ""},
      {"trusted IP address", "127.0.0.1", config(ca_->cert_pem), ""},
      // The zone is this host's business; the certificate names the address alone.
      {"trusted IPv6 address with a zone", "fe80::1%lo", config(ca_->cert_pem), ""},
      {"wrong IPv6 address with a zone", "fe80::2%lo", config(ca_->cert_pem),
       "tls: failed to verify certificate for fe80::2: IP address mismatch"},
      {"roots with a bad block still load the good one", "localhost",
       config("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n" +
              ca_->cert_pem),
       ""},
      {"wrong host", "wrong.example", config(ca_->cert_pem),
       "tls: failed to verify certificate for wrong.example: hostname mismatch"},
      {"wrong IP address", "127.0.0.2", config(ca_->cert_pem),
       "tls: failed to verify certificate for 127.0.0.2: IP address mismatch"},
      {"other root", "localhost", config(other_ca_->cert_pem),
       "tls: failed to verify certificate for localhost: unable to get local issuer certificate"},
      {"system roots", "localhost", config(std::nullopt),
       "tls: failed to verify certificate for localhost: unable to get local issuer certificate"},
      {"verification off", "wrong.example", config(other_ca_->cert_pem, TlsVerify::kSkip), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BlockOn(secureRoundTrip(server.Address(), c.server_name, c.config, 5s));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "echo hello\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(TlsClientTest, HandshakeTimesOutWhenTheServerIsSilent) {
  // Stall reads and drops the client's first handshake message and never answers. It returns once
  // the client gives up and closes, which lets the server's destructor join the worker.
  TestServer silent([](ServerConn& c) { c.Stall(); });
  auto start = std::chrono::steady_clock::now();
  auto got = BlockOn(secureRoundTrip(silent.Address(), "localhost", config(ca_->cert_pem), 150ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tls: handshake timed out after 150ms");
  EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
  // The lower bound shows that the client really waited, with 10ms of slack below the 150ms limit.
  // The upper bound is loose so that a slow machine does not fail the test.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TlsClientTest, PlainServerFailsTheHandshake) {
  // Without an identity the server writes plain text at once, and the client receives it where a
  // TLS record should be.
  TestServer plain([](ServerConn& c) { c.Write("HTTP/1.1 400 Bad Request\r\n\r\n"); });
  auto got = BlockOn(secureRoundTrip(plain.Address(), "localhost", config(ca_->cert_pem), 5s));
  ASSERT_FALSE(got);
  // rfind with position 0 matches only at the start. The rest of the message is left open and
  // printed when the check fails.
  EXPECT_EQ(got.error().message().rfind("tls: handshake with localhost failed: ", 0), 0u)
      << got.error().message();
}

TEST_F(TlsClientTest, RootsWithoutACertificateAreRefused) {
  // A text without any certificate is refused when the configuration is made, before any
  // connection. A text with one good block among bad ones is accepted, as the table above shows.
  auto c = TlsConfig::Make(TlsOptions{std::string("no certificate here"), TlsVerify::kVerify});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tls: no certificate found in the trusted roots");
}

// Replaces the file if it exists, which the last test uses to write one path again for each case.
// The ASSERT leaves only this helper, so the calling test goes on after a failed open.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// The caller owns the result and must free it; it is null when no certificate can be read from the
// text.
X509* parsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
      // Copied, because the pointer from getenv may become invalid once setenv changes the
      // variable.
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again and not left empty, since the two can
    // mean different things to a reader of the environment.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object; the
  // callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Every way of choosing the trusted roots against every kind of server certificate: the roots
// are looked up when a chain asks for them, and what is trusted must not change for it.
TEST_F(TlsClientTest, TrustTable) {
  Identity intermediate = MakeIntermediateCa(*ca_, "qb test intermediate");
  Identity via_intermediate = MakeServerCert(intermediate, {"localhost"}, {});
  // The server's own certificate has to stay first: TestServer uses the first block as its
  // identity and sends the later ones as the chain.
  via_intermediate.cert_pem += intermediate.cert_pem;
  struct Server {
    std::string name;
    Identity identity;
    std::string connect_as;
  };
  // The order matters, because the error lists below are matched to these servers by position.
  const std::vector<Server> servers = {
      {"trusted chain", *leaf_, "localhost"},
      {"unknown issuer", MakeServerCert(*other_ca_, {"localhost"}, {}), "localhost"},
      {"expired", MakeServerCert(*ca_, {"localhost"}, {}, tools::certs::Validity::kExpired),
       "localhost"},
      {"wrong host name", *leaf_, "wrong.example"},
      {"chain through an intermediate", via_intermediate, "localhost"},
  };

  // The system's roots as a bundle file (the public roots with ours among them) or as a hashed
  // directory; the other of the two points nowhere useful.
  qb::testing::TempDir dir;
  std::string bundle = dir / "bundle.pem";
  // Putting the test's root behind the public ones means it is found only if the bundle is
  // searched to its end.
  writeFile(bundle, std::string(EmbeddedRoots()) + ca_->cert_pem);
  std::string hashed = dir / "hashed";
  std::filesystem::create_directory(hashed);
  std::filesystem::create_directory(dir / "empty");
  X509* root = parsePem(ca_->cert_pem);
  ASSERT_NE(root, nullptr);
  char hash_name[32];
  // The directory lookup goes by file name, so the root must be stored under its subject hash;
  // under another name it would not be found.
  std::snprintf(hash_name, sizeof hash_name, "%08lx.0", X509_subject_name_hash(root));
  X509_free(root);
  writeFile(hashed + "/" + hash_name, ca_->cert_pem);

  const std::string unknown = "unable to get local issuer certificate";
  struct Roots {
    std::string name;
    std::string cert_file;  // SSL_CERT_FILE and SSL_CERT_DIR while the configuration is made
    std::string cert_dir;
    // TlsOptions{} is something else than unset: it holds no roots text and leads to the system's
    // roots.
    std::optional<TlsOptions> options;  // the embedded bundle when unset
    // The error for each server in the order above; empty when the exchange works.
    std::vector<std::string> errors;
  };
  // One entry for each server: the trusted chain works, the unknown issuer, the expired
  // certificate and the wrong name fail, and the chain through an intermediate works.
  const std::vector<std::string> as_today = {"", unknown, "certificate has expired",
                                             "hostname mismatch", ""};
  // The embedded row keeps the environment pointed at files that do hold the test's root, so its
  // five failures show that embedded roots do not fall back on the system's. An expired
  // certificate is reported there as an unknown issuer, too, because no chain to a root can be
  // built. The custom row starts with a broken block and an unrelated root, and neither may hide
  // the good one behind them.
  const std::vector<Roots> choices = {
      {"system bundle file", bundle, dir / "empty", TlsOptions{}, as_today},
      {"system hashed directory", dir / "missing.pem", hashed, TlsOptions{}, as_today},
      {"embedded bundle",
       bundle,
       hashed,
       std::nullopt,
       {unknown, unknown, unknown, unknown, unknown}},
      {"custom roots", dir / "missing.pem", dir / "empty",
       TlsOptions{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                  MakeCa("qb unrelated").cert_pem + ca_->cert_pem},
       as_today},
      {"skip-certs",
       bundle,
       hashed,
       TlsOptions{std::nullopt, TlsVerify::kSkip},
       {"", "", "", "", ""}},
  };

  for (const Server& s : servers) {
    TestServer server(
        [](ServerConn& c) {
          std::string line = c.ReadSome(64);
          c.Write("echo " + line);
        },
        s.identity);
    for (const Roots& r : choices) {
      SCOPED_TRACE(s.name + " with " + r.name);
      std::shared_ptr<const TlsConfig> config;
      {
        // The variables are set only while the configuration is made and are back to their old
        // values before the handshake. The hashed directory row therefore works only if the
        // configuration remembers the directory it was made with.
        ScopedEnv file("SSL_CERT_FILE", r.cert_file);
        ScopedEnv cert_dir("SSL_CERT_DIR", r.cert_dir);
        auto made = r.options
                        ? TlsConfig::Make(*r.options)
                        : TlsConfig::MakeWithLastingRoots(EmbeddedRoots(), TlsVerify::kVerify);
        ASSERT_TRUE(made) << made.error().message();
        config = *made;
      }
      // The position of s in servers picks the error: the expired server is the third, so index 2
      // gives "certificate has expired". This needs s to be a reference into the vector, not a
      // copy.
      const std::string& error = r.errors[&s - servers.data()];
      auto got = BlockOn(secureRoundTrip(server.Address(), s.connect_as, config, 5s));
      if (error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "echo hello\n");
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(),
                  "tls: failed to verify certificate for " + s.connect_as + ": " + error);
      }
    }
  }
}

// Each root of a bundle verifies against the index exactly as against a store holding the whole
// bundle, and the store takes in only the roots a verification asked for.
TEST(RootIndexTest, FindsEveryRootByItsSubjectAndLoadsNothingElse) {
  std::string_view bundle = EmbeddedRoots();
  X509_STORE* whole = X509_STORE_new();
  std::vector<X509*> roots;
  BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
  // The loop ends when no further certificate can be read. The store takes its own reference, so
  // the pointers in roots remain the test's to free at the end.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(whole, cert);
    roots.push_back(cert);
  }
  BIO_free(bio);
  ASSERT_GT(roots.size(), 100u);
  auto index = RootIndex::FromStatic(bundle, BrokenBlocks::kSkip);
  EXPECT_EQ(index->size(), roots.size());
  X509_STORE* lazy = X509_STORE_new();
  ASSERT_TRUE(AddIndexLookup(lazy, std::move(index)));

  // Returns the verdict together with the error code, so two stores agree only if they also refuse
  // for the same reason. No extra certificates are passed in, so issuers can come from the store
  // alone.
  auto verify = [](X509_STORE* store, X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    int ok = X509_verify_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    return std::pair(ok, err);
  };
  // Counts what the store holds at this moment, which shows how much the index lookup has loaded.
  auto held = [](X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); };

  EXPECT_EQ(verify(lazy, roots[0]), verify(whole, roots[0]));
  // One verification has brought in exactly the root it asked for.
  EXPECT_EQ(held(lazy), 1);
  // A certificate the index does not hold is refused like the whole store refuses it.
  X509* stranger = parsePem(MakeCa("qb stranger").cert_pem);
  EXPECT_EQ(verify(lazy, stranger), verify(whole, stranger));
  // The stranger's subject is not in the index, so the failed search leaves the store as it was.
  EXPECT_EQ(held(lazy), 1);
  for (X509* cert : roots) {
    // Compared with the whole store and not with success, so a public root that has expired does
    // not break the test. The first root is verified a second time here and must not be added
    // twice.
    EXPECT_EQ(verify(lazy, cert), verify(whole, cert));
  }
  // Once each root has been asked for, both stores hold the same number of objects.
  EXPECT_EQ(held(lazy), held(whole));

  X509_free(stranger);
  for (X509* cert : roots) {
    X509_free(cert);
  }
  X509_STORE_free(lazy);
  X509_STORE_free(whole);
}

// The system bundle file is read the way OpenSSL reads it: one block it cannot read voids it.
TEST(RootIndexTest, ABrokenBlockVoidsTheSystemFileButNotARootsText) {
  std::string good = MakeCa("qb good").cert_pem;
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string key =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  qb::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    // Certificates expected when the text is read as a file with kVoidAll, and below it as a text
    // with kSkip.
    size_t as_file;
    size_t as_text;
  };
  // The broken row is where the two differ: the file gives 0 because one bad certificate voids it,
  // while the text skips that block and gives 1. A block of another kind does no harm in either,
  // and the same certificate given twice counts twice.
  const std::vector<Case> cases = {
      {"certificates only", good + good, 2, 2},
      {"another kind of block", key + good, 1, 1},
      {"a broken certificate", broken + good, 0, 1},
      {"not PEM at all", "plain text", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "roots.pem", c.text);
    auto file = RootIndex::FromFile((dir / "roots.pem").c_str(), BrokenBlocks::kVoidAll);
    // A file that can be opened but yields nothing gives an empty index; a null result is kept for
    // a file that is not there, as the last line checks.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), c.as_file);
    EXPECT_EQ(RootIndex::FromText(c.text, BrokenBlocks::kSkip)->size(), c.as_text);
  }
  EXPECT_EQ(RootIndex::FromFile((dir / "missing.pem").c_str(), BrokenBlocks::kVoidAll), nullptr);
}

}  // namespace
}  // namespace qb::xnet
