#include "xnet/resolve.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/child_process.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/wait.h"

namespace qb::xnet {
namespace {

using namespace std::chrono_literals;
using core::runtime::BlockOn;
using core::runtime::Event;
using core::runtime::SleepFor;
using core::runtime::Spawn;
using core::runtime::Task;
using core::runtime::Timer;
using core::runtime::Waitable;
using qb::testing::Peer;
using qb::testing::TempDir;

constexpr std::string_view kNumericRule =
    "an IPv4 address is written as four decimal numbers from 0 to 255, without leading zeros";

// Addresses as text, sorted (the order within one answer is the resolver's), or the error.
std::string describe(const std::optional<Result<std::vector<boost::asio::ip::address>>>& r) {
  if (!r) {
    return "gave up";
  }
  if (!*r) {
    return (*r).error().message();
  }
  std::vector<std::string> texts;
  for (const auto& a : **r) {
    texts.push_back(a.to_string());
  }
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& t : texts) {
    out += (out.empty() ? "" : " ") + t;
  }
  return out;
}

struct Outcome {
  std::string text;
  int most_threads = 0;
};

Task<void> sampleThreads(bool* finished, int* most, Event* sampler_done) {
  while (!*finished) {
    *most = std::max(*most, qb::testing::ThreadCount());
    co_await SleepFor(1ms);
  }
  sampler_done->Set();
}

// Resolves while another task on the loop keeps counting the process's threads.
Task<Outcome> resolveCountingThreads(std::string host, AddressFamily family, Waitable* give_up) {
  Outcome out;
  out.most_threads = qb::testing::ThreadCount();
  bool finished = false;
  Event sampler_done;
  Spawn("thread sampler", sampleThreads(&finished, &out.most_threads, &sampler_done));
  auto result = co_await Resolve(host, family, give_up);
  finished = true;
  co_await sampler_done.Wait();
  out.text = describe(result);
  co_return out;
}

// A DNS server on a loopback port, a UDP socket that takes queries and never answers, and the
// resolver files the lookups read in place of the system's.
class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    {
      std::ofstream conf(*dir_ / "resolv.conf");
      // One short try, so a server that never answers is given up on within a second.
      conf << "nameserver 127.0.0.1\nsearch qb-test.example\noptions timeout:1 attempts:1\n";
      // Long enough that only giving up can end a lookup sent to the silent server early.
      std::ofstream slow(*dir_ / "resolv-slow.conf");
      slow << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
      std::ofstream vc(*dir_ / "resolv-vc.conf");
      vc << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\noptions use-vc\n";
      std::ofstream no_aaaa(*dir_ / "resolv-no-aaaa.conf");
      no_aaaa << "nameserver 127.0.0.1\noptions timeout:1 attempts:1 no-aaaa\n";
      std::ofstream hosts(*dir_ / "hosts");
      hosts << "# test hosts\n127.0.0.9 agent-db.hosts.test alias.hosts.test\n::9 "
               "agent-db.hosts.test\n";
    }
    dns_ = new Peer(*dir_, "dnsmasq", [](uint16_t port) {
      return std::vector<std::string>{
          "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
          "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces",
          "--no-resolv", "--no-hosts", "--pid-file=", "--log-facility=-",
          // Names under qb-test.example that it does not list do not exist.
          "--local=/qb-test.example/", "--address=/www.qb-test.example/127.0.0.1",
          "--host-record=db.qb-test.example,127.0.0.2,::2"};
    });
    silent_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(silent_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    silent_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  static void TearDownTestSuite() {
    SetResolverConfigForTest({});
    ::close(silent_fd_);
    delete dns_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(dns_->Up()) << dns_->Errors(); }
  void TearDown() override { SetResolverConfigForTest({}); }

  static void useServer(const std::string& servers, const std::string& conf = "resolv.conf") {
    SetResolverConfigForTest({*dir_ / conf, *dir_ / "hosts", servers});
  }

  static inline TempDir* dir_ = nullptr;
  static inline Peer* dns_ = nullptr;
  static inline int silent_fd_ = -1;
  static inline std::string silent_;
};

TEST_F(ResolveTest, LooksUpNamesOnTheLoopThread) {
  struct Case {
    std::string name, host;
    AddressFamily family;
    bool silent;  // the server never answers
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a name the server has", "www.qb-test.example", AddressFamily::kAny, false, "127.0.0.1"},
      {"under a wildcard", "api.www.qb-test.example", AddressFamily::kV4, false, "127.0.0.1"},
      {"both families", "db.qb-test.example", AddressFamily::kAny, false, "127.0.0.2 ::2"},
      {"IPv4 only", "db.qb-test.example", AddressFamily::kV4, false, "127.0.0.2"},
      {"IPv6 only", "db.qb-test.example", AddressFamily::kV6, false, "::2"},
      {"short name through the search list", "db", AddressFamily::kV4, false, "127.0.0.2"},
      {"a name that does not exist", "nothere.qb-test.example", AddressFamily::kAny, false,
       "lookup nothere.qb-test.example: no such host"},
      {"no address of the family", "www.qb-test.example", AddressFamily::kV6, false,
       "lookup www.qb-test.example: no such host"},
      {"hosts file", "agent-db.hosts.test", AddressFamily::kAny, false, "127.0.0.9 ::9"},
      {"hosts file alias", "alias.hosts.test", AddressFamily::kV4, false, "127.0.0.9"},
      {"hosts file, server silent", "agent-db.hosts.test", AddressFamily::kV6, true, "::9"},
      {"server never answers", "www.qb-test.example", AddressFamily::kAny, true,
       "lookup www.qb-test.example: Temporary failure in name resolution"},
      {"literal address", "10.1.2.3", AddressFamily::kAny, true, "10.1.2.3"},
      // Numeric forms that C libraries read as octal, hexadecimal or shortened addresses: what
      // they name depends on the reader, so they are looked up nowhere.
      {"octal-looking address", "0177.0.0.1", AddressFamily::kAny, false,
       "lookup 0177.0.0.1: " + std::string(kNumericRule)},
      {"zero-padded address", "010.0.0.1", AddressFamily::kV4, false,
       "lookup 010.0.0.1: " + std::string(kNumericRule)},
      {"hexadecimal address", "0x7f.0.0.1", AddressFamily::kAny, true,
       "lookup 0x7f.0.0.1: " + std::string(kNumericRule)},
      {"one number", "2130706433", AddressFamily::kAny, true,
       "lookup 2130706433: " + std::string(kNumericRule)},
      {"shortened address", "127.1", AddressFamily::kAny, true,
       "lookup 127.1: " + std::string(kNumericRule)},
      {"empty host", "", AddressFamily::kV4, true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useServer(c.silent ? silent_ : dns_->Addr());
    Outcome got = BlockOn(resolveCountingThreads(c.host, c.family, nullptr));
    EXPECT_EQ(got.text, c.want);
    // No helper thread, not even for a moment.
    EXPECT_EQ(got.most_threads, 1);
  }
}

TEST_F(ResolveTest, GivingUpAbandonsTheLookup) {
  useServer(silent_, "resolv-slow.conf");
  Timer give_up;
  give_up.ExpiresAfter(50ms);
  auto start = std::chrono::steady_clock::now();
  Outcome abandoned =
      BlockOn(resolveCountingThreads("www.qb-test.example", AddressFamily::kAny, &give_up));
  EXPECT_EQ(abandoned.text, "gave up");
  // Long before the resolver's own 30 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(abandoned.most_threads, 1);

  // The abandoned lookup leaves nothing that disturbs the next one.
  useServer(dns_->Addr());
  Timer later;
  later.ExpiresAfter(10s);
  Outcome next = BlockOn(resolveCountingThreads("www.qb-test.example", AddressFamily::kV4, &later));
  EXPECT_EQ(next.text, "127.0.0.1");
}

// A name server that speaks DNS over TCP only: each connection's one query is passed to the
// given TCP server and its answer passed back, on a thread of its own. Its UDP port is bound
// and never answers, so a lookup over UDP times out.
class TcpOnlyDns {
 public:
  explicit TcpOnlyDns(uint16_t upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpOnlyDns() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    ::close(udp_fd_);
  }
  TcpOnlyDns(const TcpOnlyDns&) = delete;
  TcpOnlyDns& operator=(const TcpOnlyDns&) = delete;

  const std::string& Addr() const { return addr_; }
  int Served() const { return served_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  static bool readFull(int fd, std::string* out, size_t n) {
    out->resize(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, out->data() + got, n - got);
      if (r <= 0) {
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // One length-prefixed DNS message.
  static bool readMessage(int fd, std::string* out) {
    std::string len;
    if (!readFull(fd, &len, 2)) {
      return false;
    }
    size_t n = (static_cast<unsigned char>(len[0]) << 8) | static_cast<unsigned char>(len[1]);
    std::string body;
    if (!readFull(fd, &body, n)) {
      return false;
    }
    *out = len + body;
    return true;
  }
  void serve() {
    for (;;) {
      int conn = ::accept(listen_fd_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      std::string query;
      while (readMessage(conn, &query)) {
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(upstream_port_);
        std::string answer;
        if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(up, query.data(), query.size()) == static_cast<ssize_t>(query.size()) &&
            readMessage(up, &answer)) {
          ++served_;
          if (::write(conn, answer.data(), answer.size()) < 0) {
            query.clear();
          }
        }
        ::close(up);
      }
      ::close(conn);
    }
  }

  uint16_t upstream_port_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  std::string addr_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Options of resolv.conf that an operator sets for the C library's resolver, honoured here too:
// use-vc asks over TCP only, no-aaaa asks for no IPv6 address.
TEST_F(ResolveTest, HonoursUseVcAndNoAaaa) {
  const uint16_t dns_port =
      static_cast<uint16_t>(std::stoi(dns_->Addr().substr(dns_->Addr().rfind(':') + 1)));
  TcpOnlyDns tcp_only(dns_port);
  struct Case {
    std::string name, host, servers, conf;
    AddressFamily family;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"use-vc against a server that speaks TCP only", "db.qb-test.example", tcp_only.Addr(),
       "resolv-vc.conf", AddressFamily::kAny, "127.0.0.2 ::2"},
      {"without use-vc the same server is silent", "db.qb-test.example", tcp_only.Addr(),
       "resolv.conf", AddressFamily::kAny,
       "lookup db.qb-test.example: Temporary failure in name resolution"},
      {"no-aaaa", "db.qb-test.example", dns_->Addr(), "resolv-no-aaaa.conf", AddressFamily::kAny,
       "127.0.0.2"},
      {"no-aaaa, IPv4 asked for", "db.qb-test.example", dns_->Addr(), "resolv-no-aaaa.conf",
       AddressFamily::kV4, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useServer(c.servers, c.conf);
    Timer give_up;
    give_up.ExpiresAfter(20s);
    Outcome got = BlockOn(resolveCountingThreads(c.host, c.family, &give_up));
    EXPECT_EQ(got.text, c.want);
  }
  EXPECT_GT(tcp_only.Served(), 0);
}

// A first server whose port is closed answers with an ICMP error at once: the lookup moves on
// to the next server then, rather than waiting out the time-out (30 s here) as for a silent one.
TEST_F(ResolveTest, MovesOnFromARefusingServerAtOnce) {
  int closed_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(closed_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ::close(closed_fd);

  useServer(closed + "," + dns_->Addr(), "resolv-slow.conf");
  Timer give_up;
  give_up.ExpiresAfter(10s);
  for (AddressFamily family : {AddressFamily::kV4, AddressFamily::kAny}) {
    Outcome got = BlockOn(resolveCountingThreads("db.qb-test.example", family, &give_up));
    EXPECT_EQ(got.text, family == AddressFamily::kV4 ? "127.0.0.2" : "127.0.0.2 ::2");
  }
}

// One lookup's outcome, filled in by the task that makes it.
struct Pending {
  bool started = false;
  std::optional<std::string> text;
};

Task<void> lookUp(std::string host, AddressFamily family, Waitable* give_up, Pending* out) {
  out->started = true;
  auto result = co_await Resolve(host, family, give_up);
  out->text = describe(result);
}

// Lookups at the same time, each on its own resolver set-up, and none waiting for another: a
// slow one (a server that never answers, a 30 s time-out) must hold up neither a failing one
// nor one that succeeds, and must still end when given up on.
TEST_F(ResolveTest, ASlowLookupHoldsUpNoOther) {
  struct Case {
    std::string name, host, servers, conf;
    AddressFamily family;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no such name", "nothere.qb-test.example", dns_->Addr(), "resolv.conf", AddressFamily::kAny,
       "lookup nothere.qb-test.example: no such host"},
      {"server silent past a short time-out", "www.qb-test.example", silent_, "resolv.conf",
       AddressFamily::kAny, "lookup www.qb-test.example: Temporary failure in name resolution"},
      {"a name the server has", "db.qb-test.example", dns_->Addr(), "resolv.conf",
       AddressFamily::kV4, "127.0.0.2"},
  };
  Event give_up_slow;
  Pending slow;
  std::vector<Pending> others(cases.size());
  // Each lookup reads the set-up when it starts; the next is set up only after that.
  auto start = [](const std::string& name, Task<void> task, const Pending& p) {
    Spawn(name, std::move(task));
    EXPECT_TRUE(qb::testing::RunLoopUntil([&p] { return p.started; }, 10s, name + " started"));
  };
  useServer(silent_, "resolv-slow.conf");
  start("slow", lookUp("www.qb-test.example", AddressFamily::kAny, &give_up_slow, &slow), slow);
  for (size_t i = 0; i < cases.size(); ++i) {
    useServer(cases[i].servers, cases[i].conf);
    start(cases[i].name, lookUp(cases[i].host, cases[i].family, nullptr, &others[i]), others[i]);
  }
  EXPECT_TRUE(qb::testing::RunLoopUntil(
      [&] {
        for (const Pending& p : others) {
          if (!p.text) {
            return false;
          }
        }
        return true;
      },
      20s, "the end of the other lookups"));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(others[i].text, cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(slow.text, std::nullopt);
  give_up_slow.Set();
  EXPECT_TRUE(qb::testing::RunLoopUntil([&] { return slow.text.has_value(); }, 10s));
  EXPECT_EQ(slow.text, "gave up");
  EXPECT_TRUE(qb::testing::NoTasksLeft());
}

}  // namespace
}  // namespace qb::xnet
