// The SOCKS5 dialer against real proxies on loopback (microsocks, dante) with an echo server
// behind them, and against scripted proxies on real sockets.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "support/child_process.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/wait.h"
#include "xnet/dialer.h"
#include "xnet/proxy/environment.h"
#include "xnet/proxy/loopback.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/scripted_proxy.h"
#include "xnet/proxy/socks5.h"

namespace qb::xnet::proxy {
namespace {

using core::runtime::BlockOn;
using core::runtime::Task;
using qb::testing::ChildProcess;
using qb::testing::Peer;
using qb::testing::TempDir;
using qb::testing::WaitFor;
using testing::Bytes;
using testing::LoopbackListener;

// Closes a connection whose exchange outlasts the limit, so that a peer gone silent fails the
// test rather than hanging it.
struct IoWatch {
  core::runtime::Timer timer;
  core::runtime::Event done;
};

Task<void> cutAfter(std::shared_ptr<IoWatch> watch, Conn* conn) {
  co_await core::runtime::WaitAny(&watch->timer, &watch->done);
  if (!watch->done.IsSet()) {
    conn->Close();
  }
}

// Sends data through conn and reads back as many bytes: the echo server's answer.
std::string echo(Conn& conn, const std::string& data) {
  auto watch = std::make_shared<IoWatch>();
  watch->timer.ExpiresAfter(std::chrono::seconds(10));
  core::runtime::Spawn("echo deadline", cutAfter(watch, &conn));
  std::string out;
  if (Status sent = BlockOn(conn.WriteAll(data)); !sent) {
    out = "write failed: " + sent.error().message();
  }
  char buf[256];
  while (out.size() < data.size()) {
    Result<size_t> n = BlockOn(conn.ReadSome(std::span(buf, sizeof buf)));
    if (!n || *n == 0) {
      out += n ? " <EOF>" : " <" + n.error().message() + ">";
      break;
    }
    out.append(buf, *n);
  }
  watch->done.Set();
  watch->timer.Cancel();
  return out;
}

class Socks5PeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(echo_->Port(), 0); }

  // Dials destination through the proxy at addr and checks that the tunnel carries data.
  void expectTunnel(const std::string& addr, Auth auth, const std::string& destination) {
    SCOPED_TRACE(destination);
    socks5 dialer(std::move(auth), addr, tcp_);
    Result<std::unique_ptr<Conn>> conn = BlockOn(dialer.Dial("tcp", destination));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(echo(**conn, "ping through the tunnel\n"), "ping through the tunnel\n");
    (*conn)->Close();
  }
  std::string dialError(const std::string& addr, Auth auth, const std::string& destination) {
    socks5 dialer(std::move(auth), addr, tcp_);
    Result<std::unique_ptr<Conn>> conn = BlockOn(dialer.Dial("tcp", destination));
    return conn ? "connected" : conn.error().message();
  }
  std::string echoAddr() const { return echo_->Address(); }
  std::string closedAddr() const { return "127.0.0.1:" + std::to_string(closed_port_); }

  TempDir dir_;
  std::unique_ptr<LoopbackListener> echo_ = testing::StartEchoServer();
  uint16_t closed_port_ = testing::FreeLoopbackPort();
  std::shared_ptr<Dialer> tcp_ =
      std::make_shared<TcpDialer>(TcpDialerOptions{.connect_timeout = std::chrono::seconds(10)});
};

class MicrosocksTest : public Socks5PeerTest {
 protected:
  Peer microsocks_{dir_, "microsocks", qb::testing::MicrosocksArgv("qbuser", "qbpass")};
};

TEST_F(MicrosocksTest, TunnelsWithTheRightPassword) {
  ASSERT_TRUE(microsocks_.Up()) << microsocks_.Errors();
  expectTunnel(microsocks_.Addr(), {"qbuser", "qbpass"}, echoAddr());
  expectTunnel(microsocks_.Addr(), {"qbuser", "qbpass"},
               "localhost:" + std::to_string(echo_->Port()));
}

TEST_F(MicrosocksTest, ReportsWhatTheProxyRefuses) {
  ASSERT_TRUE(microsocks_.Up()) << microsocks_.Errors();
  const std::string addr = microsocks_.Addr();
  struct Case {
    std::string_view name;
    Auth auth;
    std::string destination;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       {"qbuser", "wrong"},
       echoAddr(),
       "proxy: SOCKS5 proxy at " + addr + " rejected username/password"},
      {"wrong user",
       {"other", "qbpass"},
       echoAddr(),
       "proxy: SOCKS5 proxy at " + addr + " rejected username/password"},
      {"no credentials",
       {},
       echoAddr(),
       "proxy: SOCKS5 proxy at " + addr + " requires authentication"},
      {"destination refuses",
       {"qbuser", "qbpass"},
       closedAddr(),
       "proxy: SOCKS5 proxy at " + addr + " failed to connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialError(addr, c.auth, c.destination), c.error);
  }
  // After refusals, the right credentials still work on a fresh connection.
  expectTunnel(addr, {"qbuser", "qbpass"}, echoAddr());
}

TEST_F(MicrosocksTest, ReachedThroughTheProxySetting) {
  ASSERT_TRUE(microsocks_.Up()) << microsocks_.Errors();
  Result<Routing> routing =
      Configure("socks5://qbuser:qbpass@" + microsocks_.Addr(), tcp_, ProcessEnvironment());
  ASSERT_TRUE(routing.has_value()) << routing.error().message();
  Result<Route> route = routing->RouteFor("http", "127.0.0.1", echo_->Port());
  ASSERT_TRUE(route.has_value());
  Result<std::unique_ptr<Conn>> conn = BlockOn(route->dialer->Dial("tcp", echoAddr()));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(echo(**conn, "via proxy-uri\n"), "via proxy-uri\n");
}

// Dials with an inner dialer and records each address it was asked for.
class RecordingDialer final : public Dialer {
 public:
  explicit RecordingDialer(std::shared_ptr<Dialer> inner) : inner_(std::move(inner)) {}
  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override {
    dialed.push_back(address);
    co_return co_await inner_->Dial(std::move(network), std::move(address));
  }
  std::vector<std::string> dialed;

 private:
  std::shared_ptr<Dialer> inner_;
};

TEST_F(MicrosocksTest, AutoModeSendsNoProxyDestinationsPastIt) {
  ASSERT_TRUE(microsocks_.Up()) << microsocks_.Errors();
  auto direct = std::make_shared<RecordingDialer>(tcp_);
  const std::string socks_server = "qbuser:qbpass@" + microsocks_.Addr();
  Environment env = [&socks_server](std::string_view name) {
    return std::string(name == "SOCKS_SERVER" ? socks_server
                       : name == "NO_PROXY"   ? "localhost"
                                              : "");
  };
  Result<Routing> routing = Configure("auto", direct, env);
  ASSERT_TRUE(routing.has_value());
  const std::shared_ptr<Dialer>& opener = routing->ConnectionOpener();
  ASSERT_NE(opener, nullptr);

  const std::string by_name = "localhost:" + std::to_string(echo_->Port());
  for (const std::string& destination : {echoAddr(), by_name}) {
    SCOPED_TRACE(destination);
    Result<std::unique_ptr<Conn>> conn = BlockOn(opener->Dial("tcp", destination));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(echo(**conn, "via auto\n"), "via auto\n");
  }
  // The proxy was dialed directly for the first, the destination itself for the second.
  EXPECT_EQ(direct->dialed, (std::vector<std::string>{microsocks_.Addr(), by_name}));
}

// dante checks the username method against the system's password database, so the test makes
// a system account of its own for the run and removes it afterwards.
class DanteTest : public Socks5PeerTest {
 protected:
  void SetUp() override {
    Socks5PeerTest::SetUp();
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    qb::testing::RunProcess({"/usr/sbin/userdel", user_}, env);
    auto made = qb::testing::RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home",
                                         "--shell", "/usr/sbin/nologin", user_},
                                        env);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto set =
        qb::testing::RunProcess({"/bin/sh", "-c", "echo '" + user_ + ":qbpass' | chpasswd"}, env);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    user_made_ = true;
    dante_ = std::make_unique<Peer>(dir_, "danted", [this](uint16_t port) {
      std::ofstream(dir_ / "danted.conf")
          << "logoutput: " << (dir_ / "danted.log") << "\n"
          << "internal: 127.0.0.1 port = " << port << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\n"
          << "socksmethod: username\n"
          << "user.privileged: root\n"
          << "user.unprivileged: nobody\n"
          << "client pass {\n  from: 127.0.0.1/32 to: 0.0.0.0/0\n}\n"
          << "socks pass {\n  from: 127.0.0.1/32 to: 127.0.0.0/8\n  command: connect\n"
          << "  socksmethod: username\n}\n";
      return std::vector<std::string>{"/usr/sbin/danted", "-f", dir_ / "danted.conf", "-p",
                                      dir_ / "danted.pid"};
    });
    ASSERT_TRUE(dante_->Up()) << qb::testing::ReadWholeFile(dir_ / "danted.log");
  }
  void TearDown() override {
    dante_.reset();
    if (user_made_) {
      qb::testing::RunProcess({"/usr/sbin/userdel", user_}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    }
  }

  std::string user_ = "qbsx" + std::to_string(::getpid());
  bool user_made_ = false;
  std::unique_ptr<Peer> dante_;
};

TEST_F(DanteTest, TunnelsWithTheRightPasswordOnly) {
  const std::string addr = dante_->Addr();
  expectTunnel(addr, {user_, "qbpass"}, echoAddr());
  expectTunnel(addr, {user_, "qbpass"}, "localhost:" + std::to_string(echo_->Port()));
  EXPECT_EQ(dialError(addr, {user_, "wrong"}, echoAddr()),
            "proxy: SOCKS5 proxy at " + addr + " rejected username/password");
  EXPECT_EQ(dialError(addr, {}, echoAddr()),
            "proxy: SOCKS5 proxy at " + addr + " requires authentication");
  EXPECT_EQ(dialError(addr, {user_, "qbpass"}, closedAddr()),
            "proxy: SOCKS5 proxy at " + addr + " failed to connect: connection refused");
}

// A proxy on a real socket that reads what the client sends for each step and then hangs up.
TEST_F(Socks5PeerTest, ReportsAProxyThatClosesMidHandshake) {
  struct Case {
    std::string_view name;
    std::vector<std::string> answers;  // sent after each client message, then the proxy closes
    std::string error_before_addr;
    std::string error_after_addr;
  };
  const std::vector<Case> cases = {
      {"after accepting", {}, "proxy: failed to read greeting from SOCKS5 proxy at ", ": EOF"},
      {"after the greeting",
       {Bytes({5, 0})},
       "proxy: failed to read connect reply from SOCKS5 proxy at ",
       ": EOF"},
      {"halfway through the connect reply",
       {Bytes({5, 0}), Bytes({5, 0, 0, 1, 127})},
       "proxy: failed to read address from SOCKS5 proxy at ",
       ": unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener proxy([&c](int fd) {
      // Greeting (no credentials): 3 bytes; connect request for an IPv4 address: 10 bytes.
      const size_t request_sizes[] = {3, 10};
      for (size_t i = 0; i < c.answers.size(); ++i) {
        testing::ReadExactly(fd, request_sizes[i]);
        testing::WriteString(fd, c.answers[i]);
      }
      if (c.answers.size() < std::size(request_sizes)) {
        testing::ReadExactly(fd, request_sizes[c.answers.size()]);
      }
    });
    EXPECT_EQ(dialError(proxy.Address(), {}, "10.1.2.3:80"),
              c.error_before_addr + proxy.Address() + c.error_after_addr);
  }
}

TEST_F(Socks5PeerTest, ProxyThatIsNotThere) {
  std::string error = dialError(closedAddr(), {"u", "p"}, echoAddr());
  EXPECT_EQ(error.rfind("dial tcp " + closedAddr() + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace qb::xnet::proxy
