// The SOCKS5 messages byte for byte and every reply the proxy may send, without a connection.

#include "xnet/proxy/socks5_wire.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "xnet/proxy/scripted_proxy.h"

namespace qb::xnet::proxy {
namespace {

using qb::testing::FailsWith;
using qb::testing::IsOk;
using testing::Bytes;

constexpr std::string_view kAddr = "10.0.0.9:1080";

std::string at(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kAddr) + std::string(after);
}

template <size_t N>
std::array<char, N> reply(std::initializer_list<uint8_t> bytes) {
  std::array<char, N> out{};
  size_t i = 0;
  for (uint8_t b : bytes) {
    out.at(i++) = static_cast<char>(b);
  }
  return out;
}

TEST(Socks5WireTest, Destination) {
  struct Case {
    std::string_view address;
    std::string host;
    uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"example.com:443", "example.com", 443, ""},
      {"[2001:db8::1]:1", "2001:db8::1", 1, ""},
      {"h:+80", "h", 80, ""},
      {"h:65535", "h", 65535, ""},
      {"h", "", 0, "address h: missing port in address"},
      {"h:", "", 0, "proxy: failed to parse port number: "},
      {"h:+", "", 0, "proxy: failed to parse port number: +"},
      {"h:+-1", "", 0, "proxy: failed to parse port number: +-1"},
      {"h:8o", "", 0, "proxy: failed to parse port number: 8o"},
      {"h:0", "", 0, "proxy: port number out of range: 0"},
      {"h:-1", "", 0, "proxy: port number out of range: -1"},
      {"h:65536", "", 0, "proxy: port number out of range: 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<Socks5Destination> d = Socks5ParseDestination(c.address);
    if (!c.error.empty()) {
      EXPECT_THAT(d, FailsWith(c.error));
      continue;
    }
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
  }
}

TEST(Socks5WireTest, GreetingOffersPasswordOnlyForCredentialsThatFit) {
  struct Case {
    std::string_view name;
    ProxyAuth auth;
    std::string greeting;
  };
  const std::vector<Case> cases = {
      {"none", {}, Bytes({5, 1, 0})},
      {"user and password", {"u", "p"}, Bytes({5, 2, 0, 2})},
      {"user without password", {"u", ""}, Bytes({5, 2, 0, 2})},
      {"password without user", {"", "p"}, Bytes({5, 1, 0})},
      {"255 bytes each", {std::string(255, 'u'), std::string(255, 'p')}, Bytes({5, 2, 0, 2})},
      {"256-byte user", {std::string(256, 'u'), "p"}, Bytes({5, 1, 0})},
      {"256-byte password", {"u", std::string(256, 'p')}, Bytes({5, 1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Socks5Greeting(Socks5CanOfferPassword(c.auth)), c.greeting);
  }
}

TEST(Socks5WireTest, MethodReply) {
  struct Case {
    std::array<char, 2> reply;
    std::optional<uint8_t> method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {reply<2>({5, 0}), 0, ""},
      {reply<2>({5, 2}), 2, ""},
      // A method we did not offer is the caller's to judge.
      {reply<2>({5, 1}), 1, ""},
      {reply<2>({5, 0xff}), std::nullopt,
       at("proxy: SOCKS5 proxy at ", " requires authentication")},
      {reply<2>({4, 0}), std::nullopt, at("proxy: SOCKS5 proxy at ", " has unexpected version 4")},
      {reply<2>({0xff, 0xff}), std::nullopt,
       at("proxy: SOCKS5 proxy at ", " has unexpected version 255")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint8_t>(c.reply[0])) + " " +
                 std::to_string(static_cast<uint8_t>(c.reply[1])));
    Result<uint8_t> method = Socks5DecodeMethodReply(c.reply, kAddr);
    if (c.method) {
      ASSERT_TRUE(method) << method.error().message();
      EXPECT_EQ(*method, *c.method);
    } else {
      ASSERT_FALSE(method);
      EXPECT_EQ(method.error().message(), c.error);
    }
  }
}

TEST(Socks5WireTest, Authentication) {
  const std::string too_long =
      at("proxy: username or password longer than 255 bytes for SOCKS5 proxy at ", "");
  struct Case {
    std::string_view name;
    ProxyAuth auth;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte each", {"u", "p"}, Bytes({1, 1, 'u', 1, 'p'}), ""},
      {"empty password", {"user", ""}, Bytes({1, 4, 'u', 's', 'e', 'r', 0}), ""},
      {"255 bytes each",
       {std::string(255, 'u'), std::string(255, 'p')},
       Bytes({1, 255}) + std::string(255, 'u') + Bytes({255}) + std::string(255, 'p'),
       ""},
      {"256-byte user", {std::string(256, 'u'), "p"}, "", too_long},
      {"256-byte password", {"u", std::string(256, 'p')}, "", too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> request = Socks5AuthRequest(c.auth, kAddr);
    if (c.error.empty()) {
      ASSERT_TRUE(request) << request.error().message();
      EXPECT_EQ(*request, c.request);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().message(), c.error);
    }
  }

  const std::string rejected = at("proxy: SOCKS5 proxy at ", " rejected username/password");
  struct ReplyCase {
    std::array<char, 2> reply;
    std::string error;
  };
  const std::vector<ReplyCase> replies = {
      {reply<2>({1, 0}), ""},
      // Only the status counts; proxies differ in the version byte they echo.
      {reply<2>({5, 0}), ""},
      {reply<2>({1, 1}), rejected},
      {reply<2>({1, 0xff}), rejected},
  };
  for (const ReplyCase& c : replies) {
    SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(c.reply[1])));
    Status st = Socks5DecodeAuthReply(c.reply, kAddr);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

TEST(Socks5WireTest, ConnectRequest) {
  const std::string name255(255, 'n');
  struct Case {
    std::string_view name;
    Socks5Destination destination;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"IPv4", {"10.1.2.3", 80}, Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), ""},
      {"IPv4-mapped IPv6 goes as IPv4",
       {"::ffff:10.1.2.3", 0x1234},
       Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x12, 0x34}),
       ""},
      {"IPv6",
       {"2001:db8::1", 65535},
       Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}),
       ""},
      {"a name for the proxy to resolve",
       {"api.example.com", 8443},
       Bytes({5, 1, 0, 3, 15}) + "api.example.com" + Bytes({0x20, 0xfb}),
       ""},
      {"a zone makes it a name",
       {"fe80::1%eth0", 80},
       Bytes({5, 1, 0, 3, 12}) + "fe80::1%eth0" + Bytes({0, 80}),
       ""},
      {"a 255-byte name", {name255, 1}, Bytes({5, 1, 0, 3, 255}) + name255 + Bytes({0, 1}), ""},
      {"a 256-byte name",
       {name255 + "n", 1},
       "",
       "proxy: destination hostname too long: " + name255 + "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> request = Socks5ConnectRequest(c.destination);
    if (c.error.empty()) {
      ASSERT_TRUE(request) << request.error().message();
      EXPECT_EQ(*request, c.request);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().message(), c.error);
    }
  }
}

TEST(Socks5WireTest, ConnectReply) {
  const std::vector<std::pair<uint8_t, std::string>> failures = {
      {1, "general failure"},       {2, "connection forbidden"},       {3, "network unreachable"},
      {4, "host unreachable"},      {5, "connection refused"},         {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {0xff, "unknown error"},
  };
  for (const auto& [code, reason] : failures) {
    SCOPED_TRACE(static_cast<int>(code));
    // The reply code decides before the address type is looked at.
    Result<Socks5BoundAddress> bound = Socks5DecodeConnectReply(reply<4>({5, code, 0, 1}), kAddr);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(),
              at("proxy: SOCKS5 proxy at ", " failed to connect: ") + reason);
  }

  struct Case {
    uint8_t type;
    size_t bytes;
    bool length_byte;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1, 4, false, ""},
      {4, 16, false, ""},
      {3, 0, true, ""},
      {0, 0, false, at("proxy: got unknown address type 0 from SOCKS5 proxy at ", "")},
      {2, 0, false, at("proxy: got unknown address type 2 from SOCKS5 proxy at ", "")},
      {0xff, 0, false, at("proxy: got unknown address type 255 from SOCKS5 proxy at ", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // The version byte is not checked: any value passes.
    Result<Socks5BoundAddress> bound = Socks5DecodeConnectReply(reply<4>({0, 0, 0, c.type}), kAddr);
    if (!c.error.empty()) {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(bound->bytes, c.bytes);
    EXPECT_EQ(bound->length_byte, c.length_byte);
  }
}

}  // namespace
}  // namespace qb::xnet::proxy
