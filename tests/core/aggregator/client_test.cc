/*
 * Checks how NewClient picks a client from a network and an address, and how the dummy, UDP and
 * Unix clients behave on write, reset and close. The tests are plain functions that drive each
 * coroutine to its end with BlockOn. Where bytes have to arrive somewhere, a Capture receives them
 * on its own thread, and Eventually waits for its counts before the arrivals are read. The last
 * test uses a raw listening socket instead, so that it decides when reading starts.
 */
#include "core/aggregator/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/capture.h"
#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/child_process.h"
#include "support/process.h"

namespace qb::core::aggregator {
namespace {

using namespace std::chrono_literals;
using runtime::BlockOn;
using testing::Capture;
using testing::Eventually;
using testing::Listener;

// Records a failure and returns nullptr rather than stopping, as ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<Client> MustMake(std::string network, std::string address) {
  auto made = BlockOn(NewClient(std::move(network), std::move(address)));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  return made ? std::move(*made) : nullptr;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The message text of a write, or "" when it succeeded with the full count.
std::string WriteError(Client& c, const std::string& bytes) {
  // The lambda takes pointers as parameters, which are copied into the coroutine's frame; captures
  // would stay behind in the closure object.
  Result<size_t> r =
      BlockOn([](Client* client, const std::string* b) -> runtime::Task<Result<size_t>> {
        co_return co_await client->Write(AsBytes(*b));
      }(&c, &bytes));
  if (!r) {
    return r.error().message();
  }
  return *r == bytes.size() ? "" : "short write";
}

TEST(NewClientTest, PicksTheClientByNetworkAndAddress) {
  struct Case {
    const char* network;
    const char* address;
    bool packet;
    const char* addr;
  };
  // A path gives a stream client and host:port a packet client when the network is auto. The path
  // rows succeed with nothing listening, since a Unix client connects on write. The dummy address
  // is matched before the network, so even an unknown network name is accepted with it.
  const std::vector<Case> cases = {
      {"auto", "/run/nowhere/ipc.gob", false, "/run/nowhere/ipc.gob"},
      {"unix", "/run/nowhere/ipc.gob", false, "/run/nowhere/ipc.gob"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:9", true, "127.0.0.1:9"},
      {"udp6", "[::1]:9", true, "[::1]:9"},
      {"udp", "localhost:9", true, "127.0.0.1:9"},
      // An empty host is the local host.
      {"auto", ":18044", true, "127.0.0.1:18044"},
      {"udp6", ":18044", true, "[::1]:18044"},
      {"auto", "STA_test_dummy", true, "dummy"},
      {"no such network", "STA_test_dummy", true, "dummy"},
  };
  // The baseline is taken before the first client is made, so a thread left over from a lookup
  // would raise the later count.
  const int threads = qb::testing::ThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto client = MustMake(c.network, c.address);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->IsPacketOriented(), c.packet);
    EXPECT_EQ(client->Addr(), c.addr);
    EXPECT_TRUE(BlockOn(client->Close()).has_value());
  }
  // The name lookup ran on the loop thread: no thread came and went.
  EXPECT_EQ(qb::testing::ThreadCount(), threads);
}

TEST(NewClientTest, ReportsAddressesThatDoNotResolve) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  // Ports must be numbers, so the service name statsd is refused. The last row parses well, but an
  // IPv6 host has no address that udp4 can use.
  const std::vector<Case> cases = {
      {"auto", "", "address : missing port in address"},
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      // A bracketed host with no port: the bracket is there, the port is what is missing.
      {"udp", "[::1]", "address [::1]: missing port in address"},
      {"auto", "localhost:statsd", "address localhost:statsd: invalid port"},
      {"udp4", "[::1]:9", "address [::1]:9: no suitable address found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto made = BlockOn(NewClient(c.network, c.address));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST(NewClientTest, UnknownNetworkIsAProgrammingError) {
  try {
    (void)BlockOn(NewClient("tcp", "127.0.0.1:1"));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unsupported network type: tcp");
  }
  EXPECT_TRUE(IsUnsupportedSocket(UnsupportedSocketError()));
  EXPECT_EQ(UnsupportedSocketError().message(), "socket type not supported by OS");
  // An error with the same text is not recognised, so the check does not go by the message.
  EXPECT_FALSE(IsUnsupportedSocket(Error("socket type not supported by OS")));
}

TEST(DummyClientTest, CollectsWritesInTheBufferOnePerLine) {
  auto client = MustMake("auto", "STA_test_dummy");
  EXPECT_EQ(WriteError(*client, "a"), "");
  EXPECT_EQ(WriteError(*client, "b\n"), "");
  EXPECT_EQ(WriteError(*client, ""), "");
  // The newline is added only where it is missing, and the empty write leaves no line.
  EXPECT_EQ(DummyBufferForTest(), "a\nb\n");
  // A new dummy client starts with an empty buffer.
  client = MustMake("udp", "STA_test_dummy");
  EXPECT_EQ(DummyBufferForTest(), "");
}

TEST(UdpClientTest, SendsEachWriteAsOneDatagram) {
  auto capture = Capture::Open(testing::UdpAt("127.0.0.1:0"));
  ASSERT_NE(capture, nullptr);
  auto client = MustMake("auto", capture->UdpAddress());
  const std::string big(1400, 'x');
  EXPECT_EQ(WriteError(*client, "first\nline"), "");
  // An empty write still sends a datagram, so the count below has to reach three.
  EXPECT_EQ(WriteError(*client, ""), "");
  EXPECT_EQ(WriteError(*client, big), "");
  ASSERT_TRUE(BlockOn(Eventually([&] { return capture->Count() >= 3; })));
  auto got = capture->Arrivals();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::string(got[0].bytes.begin(), got[0].bytes.end()), "first\nline");
  EXPECT_TRUE(got[1].bytes.empty());
  EXPECT_EQ(got[2].bytes.size(), big.size());
  // Nobody listening is not an error for an unconnected datagram socket.
  capture.reset();
  EXPECT_EQ(WriteError(*client, "lost"), "");
  EXPECT_TRUE(BlockOn(client->Close()).has_value());
}

// gtest builds a new fixture for each test, so each one gets a socket path in a directory of its
// own.
class UnixClientTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "ipc.gob"; }
  qb::testing::TempDir dir_;
};

TEST_F(UnixClientTest, ConnectsOnWriteAndAgainAfterTheListenerComesBack) {
  auto client = MustMake("auto", Path());
  // Nothing listens yet: each write is one failed attempt.
  EXPECT_EQ(WriteError(*client, "x"), "UnixClient.Write: cannot connect");
  EXPECT_EQ(WriteError(*client, ""), "UnixClient.Write: cannot connect");

  auto capture = Capture::Open(testing::UnixAt(Path()));
  ASSERT_NE(capture, nullptr);
  std::vector<uint8_t> message(40, 7);
  // The first two bytes give the length of the whole message, themselves included: 0 and 40 for 40
  // bytes. The listener cuts the stream into messages by it.
  message[0] = 0;
  message[1] = 40;
  const std::string one(message.begin(), message.end());
  EXPECT_EQ(WriteError(*client, one), "");
  EXPECT_EQ(WriteError(*client, one), "");
  ASSERT_TRUE(BlockOn(Eventually([&] { return capture->Count() >= 2; })));
  EXPECT_EQ(capture->Accepted(), 1);

  // The aggregator goes away: the first write fails with the system's error and drops the
  // connection; while it stays away, each write is one attempt to connect.
  capture->CloseUnix();
  std::string error = WriteError(*client, one);
  EXPECT_EQ(error, "write unix ->" + Path() + ": broken pipe");
  EXPECT_EQ(WriteError(*client, one), "UnixClient.Write: cannot connect");

  ASSERT_TRUE(capture->ReopenUnix().has_value());
  EXPECT_EQ(WriteError(*client, one), "");
  ASSERT_TRUE(BlockOn(Eventually([&] { return capture->Count() >= 3; })));
  // The count runs on across the reopen: one connection before it and one after.
  EXPECT_EQ(capture->Accepted(), 2);
  for (const auto& a : capture->Arrivals()) {
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.bytes, message);
  }
}

TEST_F(UnixClientTest, EmptyWriteOnlyConnectsAndCloseIsFinal) {
  auto capture = Capture::Open(testing::UnixAt(Path()));
  ASSERT_NE(capture, nullptr);
  auto client = MustMake("unix", Path());
  EXPECT_EQ(WriteError(*client, ""), "");
  ASSERT_TRUE(BlockOn(Eventually([&] { return capture->Accepted() == 1; })));
  // Reset closes the connection it forgets; the next write makes a new one.
  BlockOn(client->Reset());
  EXPECT_EQ(WriteError(*client, ""), "");
  ASSERT_TRUE(BlockOn(Eventually([&] { return capture->Accepted() == 2; })));

  EXPECT_TRUE(BlockOn(client->Close()).has_value());
  // After Close the address is gone, and a write reports closed instead of connecting again as it
  // does after Reset.
  EXPECT_EQ(client->Addr(), "<nil>");
  EXPECT_EQ(WriteError(*client, ""), "UnixClient.Write: closed");
  EXPECT_EQ(WriteError(*client, "x"), "UnixClient.Write: closed");
  // The empty writes connected but put no message on the wire.
  EXPECT_EQ(capture->Count(), 0u);
}

// The result goes out through a pointer because the task is spawned, not awaited. The client, the
// bytes and out must outlive the write.
runtime::Task<void> writeOne(Client* client, const std::string* bytes, Result<size_t>* out) {
  *out = co_await client->Write(AsBytes(*bytes));
}

// Starts both writes, lets them fill the socket, then accepts and reads everything.
runtime::Task<void> writeBothThenRead(Client* client, const std::string* a, const std::string* b,
                                      Result<size_t>* ra, Result<size_t>* rb, int listen_fd,
                                      std::string* received) {
  runtime::Spawn("writer a", writeOne(client, a, ra));
  runtime::Spawn("writer b", writeOne(client, b, rb));
  co_await runtime::SleepFor(50ms);
  // By now a connection waits in the backlog, so accept does not hold up the loop thread. The
  // descriptor is then made non-blocking for the same reason: the writers need that thread while
  // the socket is empty.
  int fd = ::accept(listen_fd, nullptr, nullptr);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const size_t want = a->size() + b->size();
  co_await Eventually([fd, received, want] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Covers both an empty socket and the end of the stream; Eventually then sleeps, which lets
      // the writers fill the socket again.
      if (n <= 0) {
        break;
      }
      received->append(buf, static_cast<size_t>(n));
    }
    return received->size() >= want;
  });
  ::close(fd);
}

// Two tasks write messages far larger than the socket buffers while the listener is not
// reading yet: each write has to wait part-way, and neither may slip in between the other's
// bytes.
TEST_F(UnixClientTest, WritesThatMustWaitDoNotInterleave) {
  const std::string path = Path();
  // A listener that accepts but reads nothing until told to.
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 4), 0);

  auto client = MustMake("unix", path);
  constexpr size_t kSize = 3 << 20;
  const std::string a(kSize, 'a');
  const std::string b(kSize, 'b');
  // Both start as failures, so a writer that never finished would show.
  Result<size_t> ra = Fail("not run");
  Result<size_t> rb = Fail("not run");
  std::string received;
  BlockOn(writeBothThenRead(client.get(), &a, &b, &ra, &rb, listen_fd, &received));
  ::close(listen_fd);
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*ra, kSize);
  EXPECT_EQ(*rb, kSize);
  ASSERT_EQ(received.size(), 2 * kSize);
  // Either writer may go first. Comparing inside EXPECT_TRUE keeps megabytes of text out of a
  // failure report.
  EXPECT_TRUE(received == a + b || received == b + a);
}

}  // namespace
}  // namespace qb::core::aggregator
