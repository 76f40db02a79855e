/*
 * Runs SOCKS5 dials from start to finish against scripted proxy connections, then checks how proxy
 * URLs are turned into dialers. A dial test typically puts reply chunks into a ProxyScript, runs
 * the dial to completion with BlockOn, and then reads from the same script what was written and
 * whether the connection was closed. The scripted connection answers without looking at what it is
 * sent, so replies must be listed in the order of the exchange: greeting, authentication where the
 * password method is picked, then connect reply. The ownership rule checked throughout is that a
 * failed dial closes the proxy connection, while a successful one hands it over open.
 */
#include "xnet/proxy/socks5.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "xnet/proxy/scripted_proxy.h"

namespace qb::xnet::proxy {
namespace {

using core::runtime::BlockOn;
using testing::AfterScript;
using testing::Bytes;
using testing::ProxyScript;
using testing::ScriptedDialer;

// No socket is opened at this address. It is what the forward dialer must be asked for and what
// the expected error messages must contain.
constexpr std::string_view kAddr = "127.0.0.1:1080";

// Version 5, method 0: the proxy asks for no authentication, so the chunk after this one has to be
// the connect reply.
const std::string kNoAuth = Bytes({5, 0});
// A complete successful connect reply: version 5, code 0, a reserved byte, address type 1 (IPv4),
// four address bytes, then the port high byte first, 0x1f90 = 8080.
const std::string kReplyV4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

// The script is shared because the connection is created inside the dial and may be gone before
// the test looks at the results. With the default kClose, a script that runs out looks like a
// proxy hanging up, so a dialer that reads too much gets an end of stream instead of blocking the
// test.
std::shared_ptr<ProxyScript> script(std::vector<std::string> replies,
                                    AfterScript after = AfterScript::kClose) {
  auto s = std::make_shared<ProxyScript>();
  s->replies = std::move(replies);
  s->after = after;
  return s;
}

// Dials address through a socks5 dialer at kAddr whose one proxy connection plays s.
Result<std::unique_ptr<Conn>> dialThrough(
    const std::shared_ptr<ProxyScript>& s, std::string address, Auth auth = {},
    std::chrono::nanoseconds exchange_timeout = kSocks5ExchangeTimeout) {
  // The list holds one script, so a second dial to the proxy would fail with "no script left"
  // instead of passing unnoticed.
  auto forward = std::make_shared<ScriptedDialer>(std::vector{s});
  socks5 dialer(std::move(auth), std::string(kAddr), forward, exchange_timeout);
  // BlockOn finishes the dial while the dialer is still in scope. The dialer is destroyed on
  // return, so the connection handed back must not depend on it.
  return BlockOn(dialer.Dial("tcp", std::move(address)));
}

// Collects bytes until the stream ends or a read fails, without telling the two apart. Use it only
// with a kClose script: under kStall the last read would wait for a Close that nobody calls.
std::string readAll(Conn& conn) {
  std::string out;
  char buf[64];
  while (true) {
    Result<size_t> n = BlockOn(conn.ReadSome(std::span(buf, sizeof buf)));
    // The result is tested before it is dereferenced, since a failed read carries no count.
    if (!n || *n == 0) {
      return out;
    }
    out.append(buf, *n);
  }
}

std::string msg(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kAddr) + std::string(after);
}

// The script keeps one entry per WriteAll, so this checks message boundaries as well as bytes: a
// request split over two writes would fail even if its bytes were right.
TEST(Socks5DialTest, SendsTheProtocolBytes) {
  // 255 is the largest length that the single length byte of a SOCKS5 name can hold.
  const std::string name255(255, 'n');
  struct Case {
    std::string_view name;
    Auth auth;
    std::string destination;
    std::vector<std::string> replies;
    std::vector<std::string> writes;  // greeting, [authentication,] connect request
  };
  // A greeting is version, method count, methods: {5, 1, 0} offers only no-authentication, {5, 2,
  // 0, 2} adds username/password. A connect request is 5, 1, 0, then address type 1 (IPv4), 3
  // (length-prefixed name) or 4 (IPv6), the address and a two-byte port. Port 8443 is 0x20fb and
  // so goes out as 0x20, 0xfb; "api.example.com" is preceded by its length, 15.
  const std::vector<Case> cases = {
      {"one-byte credentials, IPv4 destination",
       {"u", "p"},
       "10.1.2.3:80",
       {Bytes({5, 2}), Bytes({1, 0}), kReplyV4},
       {Bytes({5, 2, 0, 2}), Bytes({1, 1, 'u', 1, 'p'}),
        Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"no credentials offer no-authentication alone",
       {},
       "10.1.2.3:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"credentials offered but the proxy needs none",
       {"user", "pass"},
       "10.1.2.3:443",
       {kNoAuth, kReplyV4},
       {Bytes({5, 2, 0, 2}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 1, 0xbb})}},
      {"a name is sent for the proxy to resolve, port high byte first",
       {},
       "api.example.com:8443",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 15}) + "api.example.com" + Bytes({0x20, 0xfb})}},
      {"a name of 255 bytes still fits",
       {},
       name255 + ":1",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 255}) + name255 + Bytes({0, 1})}},
      {"IPv6 destination",
       {},
       "[2001:db8::1]:65535",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                                 0, 0, 0, 0, 0,    0,    0,    0,    1, 0xff, 0xff})}},
      {"IPv4-mapped IPv6 destination goes as IPv4",
       {},
       "[::ffff:10.1.2.3]:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"an IPv6 address with a zone is not an address: sent as a name",
       {},
       "[fe80::1%eth0]:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 12}) + "fe80::1%eth0" + Bytes({0, 0x50})}},
      {"255-byte user name and password are offered",
       {std::string(255, 'u'), std::string(255, 'p')},
       "10.1.2.3:80",
       {Bytes({5, 2}), Bytes({1, 0}), kReplyV4},
       {Bytes({5, 2, 0, 2}),
        Bytes({1, 255}) + std::string(255, 'u') + Bytes({255}) + std::string(255, 'p'),
        Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"a 256-byte user name is not offered",
       {std::string(256, 'u'), "p"},
       "10.1.2.3:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"a 256-byte password is not offered",
       {"u", std::string(256, 'p')},
       "10.1.2.3:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"a password without a user name is not offered",
       {"", "p"},
       "10.1.2.3:80",
       {kNoAuth, kReplyV4},
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"a proxy that picks the password method unasked gets what we have",
       {"", "p"},
       "10.1.2.3:80",
       {Bytes({5, 2}), Bytes({1, 0}), kReplyV4},
       {Bytes({5, 1, 0}), Bytes({1, 0, 1, 'p'}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
      {"any other method goes straight to the request",
       {"u", "p"},
       "10.1.2.3:80",
       {Bytes({5, 1}), kReplyV4},
       {Bytes({5, 2, 0, 2}), Bytes({5, 1, 0, 1, 0x0a, 1, 2, 3, 0, 0x50})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(c.replies);
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, c.destination, c.auth);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(s->writes, c.writes);
    // ScriptedConn sets this flag only in Close, not in its destructor, so it shows whether the
    // dialer itself closed the connection.
    EXPECT_FALSE(s->closed);
  }
}

// The network passed to Dial concerns the destination. The hop to the proxy is requested as plain
// "tcp" even for "tcp4" and "tcp6", so the proxy may be reached over either IP version.
TEST(Socks5DialTest, ReachesTheProxyOverTcpWhateverTheNetwork) {
  for (std::string network : {"tcp", "tcp4", "tcp6"}) {
    SCOPED_TRACE(network);
    auto s = script({kNoAuth, kReplyV4});
    auto forward = std::make_shared<ScriptedDialer>(std::vector{s});
    socks5 dialer({}, std::string(kAddr), forward);
    Result<std::unique_ptr<Conn>> conn = BlockOn(dialer.Dial(network, "10.1.2.3:80"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // Stops the test if nothing was dialed, since the next lines index the first entry.
    ASSERT_EQ(forward->dialed.size(), 1u);
    EXPECT_EQ(forward->dialed[0].first, "tcp");
    EXPECT_EQ(forward->dialed[0].second, kAddr);
  }
}

TEST(Socks5DialTest, ReportsEachReplyCode) {
  struct Case {
    int code;
    std::string reason;  // empty when the tunnel is made
  };
  // Codes 1 to 8 have their own texts. 9 is the first value past them and 255 the largest a byte
  // holds, so the two cover both ends of the unknown range.
  const std::vector<Case> cases = {
      {0, ""},
      {1, "general failure"},
      {2, "connection forbidden"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown error"},
      {255, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each reply is complete, address and port included, so that the code in its second byte is
    // the only thing that can make the dial fail.
    auto s = script({kNoAuth, Bytes({5, c.code, 0, 1, 10, 0, 0, 1, 0, 80})});
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80");
    // An empty reason marks the case expected to succeed: the dial must yield a connection and
    // leave it open. For every other code both expectations flip.
    EXPECT_EQ(conn.has_value(), c.reason.empty());
    EXPECT_EQ(s->closed, !c.reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(conn.error().message(),
                msg("proxy: SOCKS5 proxy at ", " failed to connect: ") + c.reason);
    }
  }
}

// The length of a connect reply depends on its address type, and the dialer has to consume exactly
// that much. Reading too little would leave address or port bytes in front of the tunnel's data;
// reading too much would lose the start of it.
TEST(Socks5DialTest, ReadsPastTheBoundAddressAndKeepsTheTunnelBytes) {
  struct Case {
    std::string_view name;
    std::string reply;
  };
  // After the four leading bytes come 4 address bytes for IPv4, 16 for IPv6, or a length byte and
  // that many bytes for a name, and then 2 port bytes. The empty name has length 0, so its port
  // follows at once.
  const std::vector<Case> cases = {
      {"IPv4", Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90})},
      {"IPv6", Bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"name", Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80})},
      {"empty name", Bytes({5, 0, 0, 3, 0, 0, 80})},
      // The reply code's version byte is not checked: the connect reply is judged by its code.
      {"odd version byte", Bytes({4, 0, 0, 1, 10, 0, 0, 1, 0, 80})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination's first bytes arrive together with the reply, as proxies often send them.
    auto s = script({kNoAuth, c.reply + "HTTP/1.1 200 OK\r\n", "rest"});
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // The expected text joins what is left of the second chunk to the whole third one. readAll
    // returns because the script then ends the stream.
    EXPECT_EQ(readAll(**conn), "HTTP/1.1 200 OK\r\nrest");
  }
}

TEST(Socks5DialTest, RefusesBadAnswers) {
  struct Case {
    std::string_view name;
    Auth auth;
    std::vector<std::string> replies;
    std::string error;
    size_t writes;  // how far the client got
  };
  // The write count shows where the dialer stopped: 1 means only the greeting went out, 2 that an
  // authentication or connect request followed. In the last case an accepting reply is waiting, so
  // a count of 1 proves the overlong password was never sent. Address type 2 is refused although
  // the reply code is 0, since its length is unknown.
  const std::vector<Case> cases = {
      {"greeting of another version",
       {},
       {Bytes({4, 0})},
       msg("proxy: SOCKS5 proxy at ", " has unexpected version 4"),
       1},
      {"no acceptable method",
       {},
       {Bytes({5, 0xff})},
       msg("proxy: SOCKS5 proxy at ", " requires authentication"),
       1},
      {"no acceptable method despite credentials",
       {"u", "p"},
       {Bytes({5, 0xff})},
       msg("proxy: SOCKS5 proxy at ", " requires authentication"),
       1},
      {"credentials rejected",
       {"u", "p"},
       {Bytes({5, 2}), Bytes({1, 1})},
       msg("proxy: SOCKS5 proxy at ", " rejected username/password"),
       2},
      {"unknown bound address type",
       {},
       {kNoAuth, Bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 80})},
       msg("proxy: got unknown address type 2 from SOCKS5 proxy at ", ""),
       2},
      {"password method picked for credentials RFC 1929 cannot carry",
       {"u", std::string(256, 'p')},
       {Bytes({5, 2}), Bytes({1, 0})},
       msg("proxy: username or password longer than 255 bytes for SOCKS5 proxy at ", ""),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(c.replies);
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80", c.auth);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_EQ(s->writes.size(), c.writes);
    // The connection's destructor does not set this flag, so a dialer that merely dropped the
    // connection on failure would not pass.
    EXPECT_TRUE(s->closed);
  }
}

// The error names the step being read and how far it got: "EOF" when the stream ended before the
// first byte of that piece, "unexpected EOF" when it ended partway through.
TEST(Socks5DialTest, ReportsAProxyThatHangsUpMidExchange) {
  // Method 2 picks username/password, which brings the authentication reply into the exchange so
  // that it can be cut short too.
  const std::string greeting_auth = Bytes({5, 2});
  const std::string auth_ok = Bytes({1, 0});
  struct Case {
    std::string_view name;
    std::vector<std::string> replies;
    std::string error;
  };
  // The connect reply is read in pieces: four leading bytes, a length byte for names, the address,
  // the port. {5, 0, 0} therefore stops within the first piece, while {5, 0, 0, 1} completes it
  // and the address read finds nothing. {5, 0, 0, 3, 4, 'a', 'b'} promises a name of four bytes
  // and delivers two.
  const std::vector<Case> cases = {
      {"before the greeting",
       {},
       msg("proxy: failed to read greeting from SOCKS5 proxy at ", ": EOF")},
      {"within the greeting",
       {Bytes({5})},
       msg("proxy: failed to read greeting from SOCKS5 proxy at ", ": unexpected EOF")},
      {"before the authentication reply",
       {greeting_auth},
       msg("proxy: failed to read authentication reply from SOCKS5 proxy at ", ": EOF")},
      {"within the authentication reply",
       {greeting_auth, Bytes({1})},
       msg("proxy: failed to read authentication reply from SOCKS5 proxy at ", ": unexpected EOF")},
      {"before the connect reply",
       {greeting_auth, auth_ok},
       msg("proxy: failed to read connect reply from SOCKS5 proxy at ", ": EOF")},
      {"within the connect reply",
       {greeting_auth, auth_ok, Bytes({5, 0, 0})},
       msg("proxy: failed to read connect reply from SOCKS5 proxy at ", ": unexpected EOF")},
      {"before the name length",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 3})},
       msg("proxy: failed to read domain length from SOCKS5 proxy at ", ": EOF")},
      {"within the name",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 3, 4, 'a', 'b'})},
       msg("proxy: failed to read address from SOCKS5 proxy at ", ": unexpected EOF")},
      {"within the IPv6 address",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 4, 1, 2, 3})},
       msg("proxy: failed to read address from SOCKS5 proxy at ", ": unexpected EOF")},
      {"before the IPv4 address",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 1})},
       msg("proxy: failed to read address from SOCKS5 proxy at ", ": EOF")},
      {"before the port",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 1, 10, 0, 0, 1})},
       msg("proxy: failed to read port from SOCKS5 proxy at ", ": EOF")},
      {"within the port",
       {greeting_auth, auth_ok, Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0})},
       msg("proxy: failed to read port from SOCKS5 proxy at ", ": unexpected EOF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(c.replies);
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80", Auth{"u", "p"});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_TRUE(s->closed);
  }
}

// With the password method the client writes three times: greeting (0), authentication request
// (1), connect request (2). Without authentication there would be no third write to fail.
TEST(Socks5DialTest, ReportsFailedWrites) {
  struct Case {
    size_t failing_write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, msg("proxy: failed to write greeting to SOCKS5 proxy at ", ": write: broken pipe")},
      {1, msg("proxy: failed to write authentication request to SOCKS5 proxy at ",
              ": write: broken pipe")},
      {2,
       msg("proxy: failed to write connect request to SOCKS5 proxy at ", ": write: broken pipe")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_write);
    // All replies are present and favourable, leaving the chosen write as the only cause of
    // failure.
    auto s = script({Bytes({5, 2}), Bytes({1, 0}), kReplyV4});
    // Must be set before the dial, because the connection compares this index with the number of
    // writes recorded so far.
    s->failing_write = c.failing_write;
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80", Auth{"u", "p"});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_TRUE(s->closed);
  }
}

TEST(Socks5DialTest, RefusesBadDestinations) {
  // One byte more than a name's length byte can express.
  const std::string name256(256, 'n');
  struct Case {
    std::string_view name;
    std::string network;
    std::string destination;
    std::string error;
    size_t proxy_dials;
    size_t writes;
  };
  // The counts pin down when each check happens. An unsupported network is refused before the
  // proxy is dialed (0 dials). A bad host or port is found once connected but before anything is
  // sent (1 dial, 0 writes). 65536 and -1 parse as numbers and fail the range check, whereas
  // twenty digits fail to parse at all.
  const std::vector<Case> cases = {
      {"udp", "udp", "10.1.2.3:53", "proxy: no support for SOCKS5 proxy connections of type udp", 0,
       0},
      {"no port", "tcp", "10.1.2.3", "address 10.1.2.3: missing port in address", 1, 0},
      {"port not a number", "tcp", "10.1.2.3:http", "proxy: failed to parse port number: http", 1,
       0},
      {"empty port", "tcp", "10.1.2.3:", "proxy: failed to parse port number: ", 1, 0},
      {"port 0", "tcp", "10.1.2.3:0", "proxy: port number out of range: 0", 1, 0},
      {"port 65536", "tcp", "10.1.2.3:65536", "proxy: port number out of range: 65536", 1, 0},
      {"negative port", "tcp", "10.1.2.3:-1", "proxy: port number out of range: -1", 1, 0},
      {"port beyond any integer", "tcp", "10.1.2.3:99999999999999999999",
       "proxy: failed to parse port number: 99999999999999999999", 1, 0},
      // Found only once the greeting is done, as the request is being formed.
      {"name of 256 bytes", "tcp", name256 + ":80",
       "proxy: destination hostname too long: " + name256, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script({kNoAuth, kReplyV4});
    // The forward dialer is built here, not through dialThrough, because the test needs its list
    // of dials and varies the network.
    auto forward = std::make_shared<ScriptedDialer>(std::vector{s});
    socks5 dialer({}, std::string(kAddr), forward);
    Result<std::unique_ptr<Conn>> conn = BlockOn(dialer.Dial(c.network, c.destination));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    EXPECT_EQ(forward->dialed.size(), c.proxy_dials);
    EXPECT_EQ(s->writes.size(), c.writes);
    // Without a dial the script never becomes a connection and the flag keeps its initial false.
    // Once dialed, the connection must be closed even when nothing was written to it.
    EXPECT_EQ(s->closed, c.proxy_dials == 1);
  }
}

// When the proxy cannot be reached at all, the caller sees the forward dialer's message as it is,
// with no "proxy:" text in front.
TEST(Socks5DialTest, PassesTheForwardDialersFailureUnchanged) {
  auto forward = std::make_shared<ScriptedDialer>(
      std::string("dial tcp 127.0.0.1:1080: connect: connection refused"));
  socks5 dialer({"u", "p"}, std::string(kAddr), forward);
  Result<std::unique_ptr<Conn>> conn = BlockOn(dialer.Dial("tcp", "10.1.2.3:80"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:1080: connect: connection refused");
}

// A kStall script leaves the last read waiting until the connection is closed. That read would
// then fail with "read on closed connection", so the expected messages also check that the caller
// is told of the timeout instead, along with the step that was under way.
TEST(Socks5DialTest, GivesUpOnAStalledProxy) {
  struct Case {
    std::string_view name;
    std::vector<std::string> replies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent after accepting",
       {},
       msg("proxy: failed to read greeting from SOCKS5 proxy at ", ": timed out after 50ms")},
      {"silent after the greeting",
       {kNoAuth},
       msg("proxy: failed to read connect reply from SOCKS5 proxy at ", ": timed out after 50ms")},
      {"stops within the bound address",
       {kNoAuth, Bytes({5, 0, 0, 1, 10})},
       msg("proxy: failed to read address from SOCKS5 proxy at ", ": timed out after 50ms")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = script(c.replies, AfterScript::kStall);
    auto started = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Conn>> conn =
        dialThrough(s, "10.1.2.3:80", {}, std::chrono::milliseconds(50));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    // The kind lets callers recognise a timeout without parsing the message.
    EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
    EXPECT_TRUE(s->closed);
    // The bound is far above the 50 ms limit so that a slow machine does not fail the test; it
    // only catches a limit that was not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

TEST(Socks5DialTest, TheTimeLimitEndsWithTheExchange) {
  // A tunnel used long after its exchange must not be cut by the exchange's time limit.
  auto s = script({kNoAuth, kReplyV4}, AfterScript::kStall);
  Result<std::unique_ptr<Conn>> conn =
      dialThrough(s, "10.1.2.3:80", {}, std::chrono::milliseconds(20));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Sleeps for three times the 20 ms limit while the loop runs, which gives a timer left over from
  // the exchange its chance to close the connection.
  BlockOn(core::runtime::SleepFor(std::chrono::milliseconds(60)));
  EXPECT_FALSE(s->closed);
}

TEST(Socks5DialTest, LeavesNoWatchBehind) {
  // The agent dials for months: each exchange's watch must end with the exchange, however the
  // exchange ends, not linger until its time limit.
  for (const std::vector<std::string>& replies :
       {std::vector<std::string>{kNoAuth, kReplyV4}, std::vector<std::string>{Bytes({5, 0xff})}}) {
    auto s = script(replies);
    Result<std::unique_ptr<Conn>> conn = dialThrough(s, "10.1.2.3:80");
    // The two-reply script completes the exchange and the single 0xff reply refuses it, so the
    // number of replies doubles as the expected outcome.
    EXPECT_EQ(conn.has_value(), replies.size() == 2);
  }
  // Lets the watches' pending wake-ups run.
  BlockOn([]() -> core::runtime::Task<void> {
    // A watch told to stop may need further turns of the loop before it has really finished, so
    // the loop gets a few before the live tasks are listed.
    for (int i = 0; i < 3; ++i) {
      co_await core::runtime::Yield();
    }
  }());
  // Comparing names instead of a count makes a failure print which tasks are left. The list is
  // taken after BlockOn has returned, when the yielding task above is done.
  EXPECT_EQ(core::runtime::Loop::Default().LiveTaskNames(), std::vector<std::string>{});
}

// FromURL takes the URL by pointer and writes the completed address back to its host: "proxy.corp"
// becomes "proxy.corp:1080" in both the dialer and the URL. The cases also cover an upper-case
// scheme, an IPv6 host that keeps its brackets, an escaped "@" in the password, and a path, query
// and fragment that have no effect.
TEST(FromURLTest, MakesASocks5Dialer) {
  struct Case {
    std::string url;
    std::string addr;  // also the URL's host afterwards
    std::string user;
  };
  const std::vector<Case> cases = {
      {"socks5://127.0.0.1:1081", "127.0.0.1:1081", ""},
      {"socks://proxy.corp", "proxy.corp:1080", ""},
      {"SOCKS5://proxy.corp:1", "proxy.corp:1", ""},
      {"socks5://qbuser:qb%40pass@[::1]", "[::1]:1080", "qbuser"},
      {"socks5://qbuser@proxy.corp:65535/ignored?x#y", "proxy.corp:65535", "qbuser"},
  };
  // Nothing is dialed here. This object serves only to check by pointer that FromURL passes on the
  // same forward dialer.
  auto forward = std::make_shared<ScriptedDialer>(std::string("unused"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Url> url = ParseUrl(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    Result<std::shared_ptr<Dialer>> dialer = FromURL(&*url, forward);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().message();
    // FromURL returns the base type, so the cast both proves that a socks5 was made and gives
    // access to its accessors. The pointer is borrowed from the result and valid only while that
    // lives.
    auto* s = dynamic_cast<socks5*>(dialer->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    EXPECT_EQ(url->host, c.addr);
    EXPECT_EQ(s->User(), c.user);
    EXPECT_EQ(s->Forward(), forward);
  }
}

TEST(FromURLTest, RefusesUnusableURLs) {
  struct Case {
    std::string_view name;
    Url url;
    std::string error;
  };
  // Fills in a Url directly, without ParseUrl, so that FromURL's own checks are reached even by
  // hosts such as "a]b".
  auto url = [](std::string scheme, std::string host) {
    Url u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    return u;
  };
  // An empty scheme or host counts as an invalid URL, ahead of the unknown scheme error. A host
  // that ends in a colon is an invalid port and does not get the default one, unlike a host with
  // no colon.
  const std::vector<Case> cases = {
      {"no host", url("socks5", ""), "proxy: invalid URL"},
      {"no scheme", url("", "proxy:1080"), "proxy: invalid URL"},
      {"port 0", url("socks5", "1.2.3.4:0"), "proxy: invalid port in 1.2.3.4:0"},
      {"port 65536", url("socks5", "1.2.3.4:65536"), "proxy: invalid port in 1.2.3.4:65536"},
      {"empty port", url("socks5", "proxy:"), "proxy: invalid port in proxy:"},
      {"unsplittable host", url("socks5", "a]b"), "proxy: invalid Host a]b"},
      {"http", url("http", "proxy:3128"), "proxy: unknown scheme: http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FromURL needs a URL it can modify, while the cases are const.
    Url copy = c.url;
    // The null forward dialer shows that these refusals do not depend on having one.
    Result<std::shared_ptr<Dialer>> dialer = FromURL(&copy, nullptr);
    ASSERT_FALSE(dialer.has_value());
    EXPECT_EQ(dialer.error().message(), c.error);
  }
  // A null URL is reported like an empty one instead of being dereferenced.
  EXPECT_EQ(FromURL(nullptr, nullptr).error().message(), "proxy: invalid URL");
}

}  // namespace
}  // namespace qb::xnet::proxy
