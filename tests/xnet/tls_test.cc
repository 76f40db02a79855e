#include "xnet/tls.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "xnet/dialer.h"
#include "xnet/test_certs.h"
#include "xnet/test_server.h"

namespace qb::xnet {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::Identity;
using testing::MakeCa;
using testing::MakeServerCert;
using testing::ServerConn;
using testing::TestServer;

// Dials address, runs the handshake for server_name and exchanges one line over the result.
Task<Result<std::string>> secureRoundTrip(std::string address, std::string server_name,
                                          std::shared_ptr<const TlsConfig> config,
                                          std::chrono::nanoseconds timeout) {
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
  static void SetUpTestSuite() {
    ca_ = new Identity(MakeCa("qb test root"));
    other_ca_ = new Identity(MakeCa("qb other root"));
    leaf_ = new Identity(MakeServerCert(*ca_, {"localhost"}, {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete leaf_;
  }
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
  const std::vector<Case> cases = {
      {"trusted name", "localhost", config(ca_->cert_pem), ""},
      {"trusted IP address", "127.0.0.1", config(ca_->cert_pem), ""},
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
  TestServer silent([](ServerConn& c) { c.Stall(); });
  auto start = std::chrono::steady_clock::now();
  auto got = BlockOn(secureRoundTrip(silent.Address(), "localhost", config(ca_->cert_pem), 150ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tls: handshake timed out after 150ms");
  EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TlsClientTest, PlainServerFailsTheHandshake) {
  TestServer plain([](ServerConn& c) { c.Write("HTTP/1.1 400 Bad Request\r\n\r\n"); });
  auto got = BlockOn(secureRoundTrip(plain.Address(), "localhost", config(ca_->cert_pem), 5s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("tls: handshake with localhost failed: ", 0), 0u)
      << got.error().message();
}

TEST_F(TlsClientTest, RootsWithoutACertificateAreRefused) {
  auto c = TlsConfig::Make(TlsOptions{std::string("no certificate here"), TlsVerify::kVerify});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tls: no certificate found in the trusted roots");
}

}  // namespace
}  // namespace qb::xnet
