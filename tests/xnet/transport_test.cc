// The connection layer: kept connections, cancellation and its log lines, the dial failure line,
// NetSetup's choices and the embedded roots. Peers are loopback test servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "log/log.h"
#include "net-setup/net_setup.h"
#include "support/child_process.h"
#include "support/memory_sink.h"
#include "support/result_matchers.h"
#include "xnet/dial.h"
#include "xnet/http.h"
#include "xnet/proxy/environment.h"
#include "xnet/roots.h"
#include "xnet/test_server.h"

namespace qb::xnet {
namespace {

using core::runtime::BlockOn;
using netsetup::CertRoots;
using netsetup::NetSetup;
using namespace std::chrono_literals;
using http::logTransport;
using http::Request;
using http::Response;
using qb::testing::FailsWith;
using testing::ServerConn;
using testing::TestServer;

// Answers every request of a connection with "ok" until the client goes.
void keepAnswering(ServerConn& c) {
  while (!c.ReadRequest().empty()) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) {
      return;
    }
  }
}

Result<Response> roundTrip(const std::shared_ptr<logTransport>& t, std::string url,
                           std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return BlockOn(t->RoundTrip(std::move(r)));
}

TEST(XnetTransportTest, KeepsConnectionsAliveAndRetiresThem) {
  TestServer server(keepAnswering);
  auto t = std::make_shared<logTransport>();
  std::string url = "http://" + server.Address() + "/a";
  for (int i = 0; i < 3; ++i) {
    auto r = roundTrip(t, url, i == 1 ? "POST" : "GET");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(t->IdleConnectionsForTest(), 1u);

  // Idle past its limit, a kept connection is closed; the next request opens a new one.
  http::TransportOptions short_idle;
  short_idle.idle_conn = 100ms;
  auto brief = std::make_shared<logTransport>(short_idle);
  ASSERT_TRUE(roundTrip(brief, url));
  EXPECT_EQ(brief->IdleConnectionsForTest(), 1u);
  BlockOn(core::runtime::SleepFor(300ms));
  EXPECT_EQ(brief->IdleConnectionsForTest(), 0u);
  ASSERT_TRUE(roundTrip(brief, url));
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(XnetTransportTest, ReusesOnlyWhatTheServerKeepsOpen) {
  struct Case {
    std::string name;
    std::string answer;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       0},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server answers once and then closes, as a server whose keep-alive ran out does.
    TestServer server([&c](ServerConn& conn) {
      conn.ReadRequest();
      conn.Write(c.answer);
    });
    auto t = std::make_shared<logTransport>();
    std::string url = "http://" + server.Address() + "/";
    auto r = roundTrip(t, url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(t->IdleConnectionsForTest(), c.kept);
    // Whether the closed kept connection is noticed before or after the request goes out, a
    // GET arrives on a fresh connection.
    r = roundTrip(t, url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server.Accepted(), 2);
  }
}

// The race a kept connection runs: the server closes it just as the next request goes out, so
// the request meets the close with nothing answered. A GET, and a POST its caller marked as
// safe to repeat (a read), go out again on a new connection; any other POST fails, since the
// server may have acted on it.
TEST(XnetTransportTest, RepeatsOnlyWhatMayBeRepeatedWhenAKeptConnectionWasClosed) {
  struct Case {
    std::string name;
    std::string method;
    bool replayable;
    bool repeated;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", false, true},
      {"POST marked replayable", "POST", true, true},
      {"POST", "POST", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection answers once with keep-alive, then reads the next request and
    // closes without a word; later connections answer.
    std::atomic<int> connections{0};
    TestServer server([&connections](ServerConn& conn) {
      bool first = connections.fetch_add(1) == 0;
      conn.ReadRequest();
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (first) {
        conn.ReadRequest();
        return;
      }
      keepAnswering(conn);
    });
    auto t = std::make_shared<logTransport>();
    std::string url = "http://" + server.Address() + "/";
    ASSERT_TRUE(roundTrip(t, url));
    Request r;
    r.method = c.method;
    r.url = url;
    r.body = "{}";
    r.replayable = c.replayable;
    auto got = BlockOn(t->RoundTrip(std::move(r)));
    if (c.repeated) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->body, "ok");
      EXPECT_EQ(server.Accepted(), 2);
    } else {
      EXPECT_THAT(got, FailsWith(::testing::HasSubstr("connection closed before any response")));
    }
  }
}

TEST(XnetTransportTest, ResumesTlsSessionsOnNewConnections) {
  auto ca = tools::certs::MakeCa("qb resume root");
  // One answer per connection, so every request needs a new connection and a new handshake.
  TestServer server(
      [](ServerConn& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
      },
      tools::certs::MakeServerCert(ca, {"localhost"}, {}));
  http::TransportOptions options;
  options.tls = *TlsConfig::Make(TlsOptions{ca.cert_pem});
  auto t = std::make_shared<logTransport>(options);
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  for (int i = 0; i < 3; ++i) {
    auto r = roundTrip(t, url);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_EQ(server.Resumed(), 2);
}

// A URL that does not read is logged whole, but for its user information.
TEST(XnetTransportTest, CancelRequestLogsNoPasswordOfAnUnreadableUrl) {
  qb::testing::LogCapture log(log::kInfo);
  http::TransportOptions logging;
  logging.log_cancellations = true;
  logTransport t(logging);
  Request r;
  r.method = "GET";
  r.url = "https://ops:Zq8/Xv77@api.example/api";
  t.CancelRequest(r);
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Cancelling request with uri \"https://api.example/api\"\n");
  EXPECT_EQ(lines[1].find("Xv77"), std::string::npos) << lines[1];
}

TEST(XnetTransportTest, CancelRequestLogsAndAbandonsTheExchange) {
  qb::testing::LogCapture log(log::kInfo);
  TestServer silent([](ServerConn& c) {
    c.ReadRequest();
    c.Stall();
  });
  http::TransportOptions logging;
  logging.log_cancellations = true;
  auto t = std::make_shared<logTransport>(logging);
  http::ClientOptions options;
  options.transport = t;
  options.timeout = 200ms;
  http::Client client(options);
  Request r;
  r.method = "POST";
  r.url = "http://" + silent.Address() + "/api/v2/hosts/1/checkin?x=1";
  auto got = BlockOn(client.Do(r));
  EXPECT_THAT(got, FailsWith("POST http://" + silent.Address() +
                                 "/api/v2/hosts/1/checkin?x=1: http: request timed out after 200ms",
                             ErrorKind::kTimeout));
  std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Cancelling request with uri \"/api/v2/hosts/1/checkin?x=1\"\n");
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("Request with uri \"/api/v2/hosts/1/checkin\\?x=1\" successfully "
                           "cancelled after [0-9.]+(ns|µs|ms)\n")))
      << lines[1];
  EXPECT_EQ(t->IdleConnectionsForTest(), 0u);

  // The caller's own cancel goes the same way, and a cancel before the start sends nothing.
  r.cancel = std::make_shared<CancelContext>();
  r.cancel->CancelAfter(100ms);
  options.timeout = 10s;
  http::Client patient(options);
  got = BlockOn(patient.Do(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(log.Lines().size(), 4u);
  int accepted = silent.Accepted();
  got = BlockOn(patient.Do(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(silent.Accepted(), accepted);

  // A transport of a client's own gives up just the same, without a word.
  size_t logged = log.Lines().size();
  http::ClientOptions quiet;
  quiet.transport = std::make_shared<logTransport>();
  quiet.timeout = 100ms;
  http::Client own(quiet);
  r.cancel = nullptr;
  got = BlockOn(own.Do(r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(log.Lines().size(), logged);
}

// A loopback listener that never accepts, with its accept queue filled: further connects hang.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connects that complete fill the queue; the kernel then drops further SYNs.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A client with no transport of its own takes the process-wide one at each request, so one made
// before the connection layer is set up still uses what is published later; a client given its
// own transport never looks at the process-wide one.
TEST(XnetTransportTest, AClientWithoutATransportFollowsTheProcessWideOne) {
  TestServer server(keepAnswering);
  Request r;
  r.url = "http://" + server.Address() + "/a";
  http::Client follower;
  auto own = std::make_shared<logTransport>();
  http::Client owner(http::ClientOptions{own});
  auto first = std::make_shared<logTransport>();
  auto second = std::make_shared<logTransport>();

  http::SetDefaultTransport(first);
  ASSERT_TRUE(BlockOn(follower.Do(r)));
  http::SetDefaultTransport(second);
  ASSERT_TRUE(BlockOn(follower.Do(r)));
  ASSERT_TRUE(BlockOn(owner.Do(r)));
  http::SetDefaultTransport(std::make_shared<logTransport>());

  // Each transport kept the one connection its exchange opened.
  EXPECT_EQ(first->IdleConnectionsForTest(), 1u);
  EXPECT_EQ(second->IdleConnectionsForTest(), 1u);
  EXPECT_EQ(own->IdleConnectionsForTest(), 1u);
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(XnetTransportTest, AFailedDialLeavesItsDebugLine) {
  qb::testing::LogCapture log(log::kDebug);
  testing::ClosedPort closed;
  std::string address = "127.0.0.1:" + std::to_string(closed.port());
  auto ctx = std::make_shared<CancelContext>();
  auto conn = BlockOn(Dial(ctx, "tcp", address, kDialTimeout, ReadWriteTimeout()));
  ASSERT_FALSE(conn);
  timeoutCapableDialer dialer;
  conn = BlockOn(dialer.Dial("tcp", address));
  ASSERT_FALSE(conn);
  std::string refused = "dial tcp " + address + ": connect: connection refused";
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Dial(true, tcp, " + address + ", 30s, 0s) failed: " + refused + "\n",
                "Dial(false, tcp, " + address + ", 30s, 0s) failed: " + refused + "\n"}));
  EXPECT_EQ(kKeepAlivePeriod, 22500ms);

  // A cancelled context ends a dial that would otherwise wait for its time-out: a listener
  // whose accept queue is full drops the SYN, so the connect never completes by itself.
  FullListener full;
  auto cancel = std::make_shared<CancelContext>();
  cancel->CancelAfter(100ms);
  auto start = std::chrono::steady_clock::now();
  conn = BlockOn(Dial(cancel, "tcp", full.Address(), kDialTimeout, ReadWriteTimeout()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + full.Address() + ": operation was canceled");
  EXPECT_EQ(conn.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// NetSetup publishes what it builds; each test puts a plain transport back.
class NetSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    http::SetDefaultTransport(std::make_shared<logTransport>());
    proxy::SetDirectDialer(std::make_shared<TcpDialer>());
    unsetenv("SSL_CERT_FILE");
  }
  static Result<Response> get(const std::string& url) {
    http::ClientOptions options;
    options.timeout = 10s;
    http::Client client(options);
    Request r;
    r.url = url;
    return BlockOn(client.Do(r));
  }
  static proxy::Environment env(std::string name, std::string value) {
    return [name, value](std::string_view n) { return n == name ? value : std::string(); };
  }
};

TEST_F(NetSetupTest, ARefusedProxySettingLeavesTheTransportInForce) {
  auto before = http::DefaultTransport();
  Status st = NetSetup("gopher://proxy:70", CertRoots::kOperatingSystem, TlsVerify::kVerify);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown scheme gopher");
  EXPECT_EQ(http::DefaultTransport(), before);

  ASSERT_TRUE(NetSetup("", CertRoots::kOperatingSystem, TlsVerify::kVerify,
                       env("HTTP_PROXY", "http://127.0.0.1:1")));
  EXPECT_NE(http::DefaultTransport(), before);
  EXPECT_TRUE(std::dynamic_pointer_cast<timeoutCapableDialer>(proxy::directDialer()));
  // With an empty setting the environment is not read: the request goes straight there.
  TestServer server(keepAnswering);
  auto r = get("http://" + server.Address() + "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(NetSetupTest, ChoosesWhichCertificatesToTrust) {
  auto ca = tools::certs::MakeCa("qb system root");
  auto leaf = tools::certs::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"});
  auto self_signed_elsewhere =
      tools::certs::MakeServerCert(tools::certs::MakeCa("qb stray"), {"other"}, {});
  TestServer trusted(keepAnswering, leaf);
  TestServer stray(keepAnswering, self_signed_elsewhere);
  qb::testing::TempDir dir;
  std::string store = dir / "system.pem";
  {
    FILE* f = std::fopen(store.c_str(), "w");
    std::fputs(ca.cert_pem.c_str(), f);
    std::fclose(f);
  }
  // The operating system's store, as OpenSSL finds it, holds our test root.
  setenv("SSL_CERT_FILE", store.c_str(), 1);
  std::string trusted_url = "https://localhost:" + std::to_string(trusted.port()) + "/";
  std::string stray_url = "https://127.0.0.1:" + std::to_string(stray.port()) + "/";

  struct Case {
    std::string name;
    CertRoots roots;
    TlsVerify verify;
    bool trusted_ok;
    bool stray_ok;
  };
  const std::vector<Case> cases = {
      {"system roots", CertRoots::kOperatingSystem, TlsVerify::kVerify, true, false},
      {"skip-certs", CertRoots::kOperatingSystem, TlsVerify::kSkip, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NetSetup("", c.roots, c.verify));
    EXPECT_EQ(get(trusted_url).has_value(), c.trusted_ok);
    auto r = get(stray_url);
    EXPECT_EQ(r.has_value(), c.stray_ok);
    if (!c.stray_ok) {
      EXPECT_NE(r.error().message().find("tls: failed to verify certificate for 127.0.0.1"),
                std::string::npos)
          << r.error().message();
    }
  }

  // The embedded roots replace the system's: the test root is no longer trusted, unless
  // verification is off altogether. The bundle loads once per process, so this comes last.
  auto transport = std::make_shared<logTransport>();
  LoadEmbeddedRoots(*transport);
  http::SetDefaultTransport(transport);
  auto r = get(trusted_url);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls: failed to verify certificate for localhost"),
            std::string::npos)
      << r.error().message();
  auto skipping = std::make_shared<logTransport>();
  skipping->SetTls(*ConfigFromRoots(EmbeddedRoots(), TlsVerify::kSkip));
  http::SetDefaultTransport(skipping);
  EXPECT_TRUE(get(trusted_url));
}

TEST(XnetRootsTest, TheEmbeddedBundleIsOnlyCertificates) {
  std::string_view pem = EmbeddedRoots();
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GT(blocks, 100u);
  EXPECT_EQ(pem.find("PRIVATE"), std::string_view::npos);
  EXPECT_TRUE(ConfigFromRoots(pem, TlsVerify::kVerify));

  struct Case {
    std::string name;
    std::string pem;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"text", "not a certificate", false},
      {"broken block", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"one good among broken",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
           tools::certs::MakeCa("qb good").cert_pem,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ConfigFromRoots(c.pem, TlsVerify::kVerify);
    EXPECT_EQ(config.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(config.error().message(), "invalid PEM");
    }
  }
}

}  // namespace
}  // namespace qb::xnet
