/*
 * Exercises TcpDialer over real loopback sockets: echo round trips, the thread count during a name
 * lookup, the text and kind of each failure, and the connect time-out. BlockOn runs a coroutine to
 * its result, so each test reads as straight-line code. The peer is a TestServer, a closed port or
 * a bare socket bound to port 0, whose real port getsockname fills in before an address is built
 * from it.
 */
#include "xnet/dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/result_matchers.h"
#include "xnet/resolve.h"
#include "xnet/test_server.h"

namespace qb::xnet {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using qb::testing::FailsWith;
using testing::ClosedPort;
using testing::ServerConn;
using testing::TestServer;

// The strings are taken by value so that the coroutine frame owns them across its suspensions. The
// dialer is only borrowed and must outlive the task.
Task<Result<std::string>> roundTrip(Dialer* dialer, std::string address, std::string message) {
  auto conn = co_await dialer->Dial("tcp", address);
  if (!conn) {
    co_return Fail(conn.error());
  }
  Status sent = co_await (*conn)->WriteAll(std::span<const char>(message.data(), message.size()));
  if (!sent) {
    co_return Fail(sent.error());
  }
  std::string got;
  char buf[64];
  // TCP keeps no message borders, so the echo may come in pieces: for "ping", reads of 1 and 3
  // bytes end the loop at 4.
  while (got.size() < message.size()) {
    auto n = co_await (*conn)->ReadSome(buf);
    // Zero bytes is the end of the stream. Without this check an early close would leave the loop
    // spinning.
    if (!n || *n == 0) {
      co_return Fail("read failed");
    }
    got.append(buf, *n);
  }
  co_return got + " from " + (*conn)->RemoteAddress();
}

TEST(XnetDialerTest, ConnectsToLiteralAddressesAndHostNames) {
  TestServer echo([](ServerConn& c) {
    for (std::string s = c.ReadSome(64); !s.empty(); s = c.ReadSome(64)) {
      c.Write(s);
    }
  });
  TcpDialer dialer;
  std::string port = std::to_string(echo.port());
  auto literal = BlockOn(roundTrip(&dialer, "127.0.0.1:" + port, "ping"));
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(*literal, "ping from 127.0.0.1:" + port);
  auto named = BlockOn(roundTrip(&dialer, "localhost:" + port, "pong"));
  ASSERT_TRUE(named) << named.error().message();
  // Only the echoed text is compared, because the address that localhost resolves to is up to the
  // machine.
  EXPECT_EQ(named->substr(0, 4), "pong");
  // An empty host is the local host.
  auto local = BlockOn(roundTrip(&dialer, ":" + port, "hi"));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, "hi from 127.0.0.1:" + port);
}

// The pointers refer to locals in the frame of dialCountingThreads, which must stay alive until
// sampler_done is set.
Task<void> sampleThreads(const bool* finished, int* most, core::runtime::Event* sampler_done) {
  while (!*finished) {
    *most = std::max(*most, qb::testing::ThreadCount());
    // The sleep hands the loop back to the dial; without it this task would never let finished
    // become true.
    co_await core::runtime::SleepFor(1ms);
  }
  sampler_done->Set();
}

// Dials while another task on the loop keeps counting the process's threads.
Task<Result<std::unique_ptr<Conn>>> dialCountingThreads(TcpDialer* dialer, std::string address,
                                                        int* most) {
  bool finished = false;
  core::runtime::Event sampler_done;
  core::runtime::Spawn("thread sampler", sampleThreads(&finished, most, &sampler_done));
  auto conn = co_await dialer->Dial("tcp", address);
  // The flag has to be set before the wait, since the sampler leaves its loop only on seeing it.
  // Returning without the wait would leave the sampler pointing at destroyed locals.
  finished = true;
  co_await sampler_done.Wait();
  co_return conn;
}

// Name lookups run on the loop thread: a dial by name starts no thread, not even for a moment.
TEST(XnetDialerTest, LooksUpNamesWithoutAThread) {
  uint16_t port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept is needed: the kernel completes the handshake and queues the connection.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);

  // The baseline is read before the dialer exists, so a thread started by its constructor would
  // count too.
  int before = qb::testing::ThreadCount();
  int most = before;
  TcpDialer dialer;
  auto conn = BlockOn(dialCountingThreads(&dialer, "localhost:" + std::to_string(port), &most));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(most, before);
  EXPECT_EQ(qb::testing::ThreadCount(), before);
  ::close(fd);
}

TEST(XnetDialerTest, ReportsWhyADialFailed) {
  ClosedPort closed;
  std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string name, network, address, error;
    ErrorKind kind;
  };
  // The last two rows reuse the closed port's address, yet their errors have no "connect:" part:
  // the dial gives up before it tries to connect.
  const std::vector<Case> cases = {
      {"refused", "tcp", refused, "dial tcp " + refused + ": connect: connection refused",
       ErrorKind::kOther},
      {"no port", "tcp", "127.0.0.1",
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address", ErrorKind::kOther},
      {"bad port", "tcp", "127.0.0.1:http",
       "dial tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port", ErrorKind::kOther},
      {"family mismatch", "tcp6", refused, "dial tcp6 " + refused + ": no suitable address found",
       ErrorKind::kOther},
      {"other network", "udp", refused, "dial udp " + refused + ": unsupported network",
       ErrorKind::kUnsupported},
  };
  TcpDialer dialer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(BlockOn(dialer.Dial(c.network, c.address)), FailsWith(c.error, c.kind));
  }
}

// A listener whose accept queue is full drops new connection requests, so a connect hangs the
// way it does toward a host that does not answer.
TEST(XnetDialerTest, ConnectTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Linux still queues a connection with a backlog of 0, so it takes several fillers to fill the
  // queue.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a blocking connect would itself hang once the queue is full. The
    // result is ignored, as a connect still in progress also reports an error.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  TcpDialer dialer(TcpDialerOptions{200ms, 22500ms});
  auto start = std::chrono::steady_clock::now();
  auto conn = BlockOn(dialer.Dial("tcp", address));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + address + ": connect timed out after 200ms");
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  // The lower bound shows that the dial really waited, with 10ms of slack; the upper one is loose
  // for a busy machine.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  for (int f : fillers) {
    ::close(f);
  }
  ::close(fd);
}

// The lookup counts toward the connect time-out: a name server that never answers ends the dial
// when the time-out does, not when the resolver's own (much longer) time-out would.
TEST(XnetDialerTest, LookupEndsWithTheConnectTimeout) {
  qb::testing::TempDir dir;
  {
    // The inner scope closes the stream, so the file is complete before the resolver is pointed at
    // it.
    std::ofstream conf(dir / "resolv.conf");
    conf << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  }
  // The socket is bound but never read. A port with no socket could answer the query with an ICMP
  // error and end the lookup early.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // A nameserver line has no place for a port, so the address with the port the kernel chose goes
  // in separately.
  SetResolverConfigForTest(
      {dir / "resolv.conf", "", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});

  TcpDialer dialer(TcpDialerOptions{200ms, 22500ms});
  auto start = std::chrono::steady_clock::now();
  auto conn = BlockOn(dialer.Dial("tcp", "db.silent.test:5432"));
  auto took = std::chrono::steady_clock::now() - start;
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // setting to later tests.
  SetResolverConfigForTest({});
  ::close(silent);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp db.silent.test:5432: connect timed out after 200ms");
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  // Ten seconds is well under the 30 of the resolver's single attempt, so passing means that the
  // dialer's limit ended the lookup.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace qb::xnet
