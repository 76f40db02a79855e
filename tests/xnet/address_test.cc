#include "xnet/address.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb::xnet {
namespace {

// Every address the agent is given (aggregator, proxy, dial target) goes through this one
// splitter, so its reasons are the ones the operator reads for a bad address of any kind.
TEST(XnetAddressTest, SplitsHostPort) {
  struct Case {
    std::string_view address;
    std::string host;
    std::string port_text;
    int port;           // what SplitHostPort makes of the port text; -1: "invalid port"
    std::string error;  // the split's own error; empty when the address splits
  };
  const std::vector<Case> cases = {
      {"example.com:443", "example.com", "443", 443, ""},
      {"[::1]:8080", "::1", "8080", 8080, ""},
      {"[2001:db8::1]:1", "2001:db8::1", "1", 1, ""},
      {"127.0.0.1:0", "127.0.0.1", "0", 0, ""},
      {"h:65535", "h", "65535", 65535, ""},
      {":80", "", "80", 80, ""},
      // The port text is the caller's to judge; SplitHostPort takes plain decimal only.
      {"h:+80", "h", "+80", -1, ""},
      {"host:65536", "host", "65536", -1, ""},
      {"host:", "host", "", -1, ""},
      {"127.0.0.1:http", "127.0.0.1", "http", -1, ""},
      {"h", "", "", 0, "address h: missing port in address"},
      {"", "", "", 0, "address : missing port in address"},
      {"[::1]", "", "", 0, "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", 0, "address [::1]x:80: missing port in address"},
      {"[a]b]:80", "", "", 0, "address [a]b]:80: missing port in address"},
      {"[::1]:80:90", "", "", 0, "address [::1]:80:90: too many colons in address"},
      {"::1:80", "", "", 0, "address ::1:80: too many colons in address"},
      {"::1:443", "", "", 0, "address ::1:443: too many colons in address"},
      {"[::1:80", "", "", 0, "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", 0, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", 0, "address a]b:80: unexpected ']' in address"},
      {"h:8]0", "", "", 0, "address h:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<HostPortText> text = SplitHostPortText(c.address);
    Result<HostPort> hp = SplitHostPort(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.error);
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->host, c.host);
    EXPECT_EQ(text->port, c.port_text);
    if (c.port < 0) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), "address " + std::string(c.address) + ": invalid port");
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.address);
  }
}

}  // namespace
}  // namespace qb::xnet
