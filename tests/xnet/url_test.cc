#include "xnet/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::xnet {
namespace {

// The host always runs to the end of the authority: a name that begins with a dotted quad is a
// name, never the address with the rest of the name taken for a path.
TEST(HttpUrlTest, ReadsEveryKindOfHost) {
  struct Case {
    std::string text;
    bool https;
    std::string host;
    uint16_t port;
    std::string host_header;
    std::string target;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1.example.invalid:18488/api", true, "127.0.0.1.example.invalid", 18488,
       "127.0.0.1.example.invalid:18488", "/api", "https://127.0.0.1.example.invalid:18488/api"},
      {"https://10.0.0.1.nip.io/api", true, "10.0.0.1.nip.io", 443, "10.0.0.1.nip.io", "/api",
       "https://10.0.0.1.nip.io/api"},
      {"http://1.2.3.4.example.com", false, "1.2.3.4.example.com", 80, "1.2.3.4.example.com", "/",
       "http://1.2.3.4.example.com"},
      {"https://0x7f.example/x", true, "0x7f.example", 443, "0x7f.example", "/x",
       "https://0x7f.example/x"},
      {"http://127.0.0.1:8080/a", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/a",
       "http://127.0.0.1:8080/a"},
      {"http://[::1]:8443/p?q=1", false, "::1", 8443, "[::1]:8443", "/p?q=1",
       "http://[::1]:8443/p?q=1"},
      // A zone names an interface of this host: the server never sees it.
      {"https://[fe80::1%25eth0]/", true, "fe80::1%eth0", 443, "[fe80::1]", "/",
       "https://[fe80::1%25eth0]/"},
      {"http://[fe80::1%25en%2D0.1_~]:8080/", false, "fe80::1%en-0.1_~", 8080, "[fe80::1]:8080",
       "/", "http://[fe80::1%25en-0.1_~]:8080/"},
      {"http://[::ffff:10.0.0.1]/", false, "::ffff:10.0.0.1", 80, "[::ffff:10.0.0.1]", "/",
       "http://[::ffff:10.0.0.1]/"},
      {"https://user:p@ss@api.example:444/v2", true, "api.example", 444, "api.example:444", "/v2",
       "https://api.example:444/v2"},
      {"https://1.2.3.4:80@api.example/v2", true, "api.example", 443, "api.example", "/v2",
       "https://api.example/v2"},
      {"https://api.example:/v2", true, "api.example", 443, "api.example", "/v2",
       "https://api.example/v2"},
      {"http://api.example:80/v2", false, "api.example", 80, "api.example", "/v2",
       "http://api.example:80/v2"},
      {"http://api.example/a%20b/c?x=1&y=%2F", false, "api.example", 80, "api.example",
       "/a%20b/c?x=1&y=%2F", "http://api.example/a%20b/c?x=1&y=%2F"},
      {"https://api.example?x=1", true, "api.example", 443, "api.example", "/?x=1",
       "https://api.example?x=1"},
      {"HTTPS://API.example/a#frag", true, "API.example", 443, "API.example", "/a",
       "https://API.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HttpUrl> url = ParseHttpUrl(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->request_target, c.target);
    EXPECT_EQ(url->display, c.display);
    // The display is also a URL, to the same place.
    Result<HttpUrl> again = ParseHttpUrl(url->display);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->port, url->port);
    EXPECT_EQ(again->request_target, url->request_target);
  }
}

TEST(HttpUrlTest, RefusesWhatItCannotSendSafely) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ftp://h/", "unsupported protocol scheme \"ftp\""},
      {"/only/a/path", "invalid URL: missing protocol scheme"},
      {"https:///x", "no host in request URL"},
      {"https:h", "no host in request URL"},
      {"https://h:0/", "invalid port \"0\" in URL"},
      {"https://h:65536/", "invalid port \"65536\" in URL"},
      {"https://h:0000000000443/", "invalid port \"0000000000443\" in URL"},
      {"https://h:x/", "invalid URL: invalid port \":x\" after host"},
      {"https://[::1/", "invalid URL: missing ']' in host"},
      {"https://h%41/", "invalid URL: invalid character \"%\" in host name"},
      {"https://h/a b", "invalid URL: invalid character \" \" in path"},
      {"https://h/a?b c", "invalid URL: invalid character \" \" in query"},
      {"https://h/a%zz", "invalid URL: invalid URL escape \"%zz\""},
      {"https://h/a\r\nX: y", "invalid URL: invalid control character in URL"},
      {"https://u:p w@h/", "invalid URL: invalid userinfo"},
      // A zone is decoded, then reaches the CONNECT line, the TLS layer and log lines: once
      // decoded it may hold only what RFC 6874 allows, so no escape can become a line break.
      {"https://[::1%25lo%0d%0aX-Injected:%20yes%0d%0a]:47100/api",
       "invalid URL: invalid character \"%0D\" in IPv6 zone"},
      {"https://[::1%25lo%0a]/", "invalid URL: invalid character \"%0A\" in IPv6 zone"},
      {"https://[::1%25a%20b]/", "invalid URL: invalid character \"%20\" in IPv6 zone"},
      {"https://[::1%25a%2Fb]/", "invalid URL: invalid character \"%2F\" in IPv6 zone"},
      {"https://[::1%25a%00]/", "invalid URL: invalid character \"%00\" in IPv6 zone"},
      {"https://[::1%25a%C3%A9]/", "invalid URL: invalid character \"%C3\" in IPv6 zone"},
      {"https://[::1%25]/", "invalid URL: empty IPv6 zone"},
      {"https://[::1%eth0]/", "invalid URL: invalid IPv6 zone: a zone follows \"%25\""},
      {"https://[::1%25a%4]/", "invalid URL: invalid URL escape \"%4\""},
      {"https://[::1%25" + std::string(250, 'z') + "]/", "invalid URL: host longer than 253 bytes"},
      {"https://[localhost]/", "invalid URL: invalid IPv6 address \"localhost\" in host"},
      {"https://[1.2.3.4]/", "invalid URL: invalid IPv6 address \"1.2.3.4\" in host"},
      {"https://[%3A%3A1]/", "invalid URL: invalid IPv6 address \"\" in host"},
      // Names are at most 253 bytes; one of 64 KiB would not even fit a header field.
      {"https://" + std::string(254, 'a') + "/", "invalid URL: host longer than 253 bytes"},
      {"https://" + std::string(254, 'a') + ".:8443/", "invalid URL: host longer than 253 bytes"},
      {"https://" + std::string(65534, 'a') + "/", "invalid URL: host longer than 253 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HttpUrl> url = ParseHttpUrl(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.error);
  }
}

// Names of the longest length DNS allows are still names.
TEST(HttpUrlTest, ReadsTheLongestName) {
  for (const std::string& host : {std::string(253, 'a'), std::string(253, 'a') + "."}) {
    SCOPED_TRACE(host.size());
    Result<HttpUrl> url = ParseHttpUrl("https://" + host + ":8443/");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host, host);
  }
}

// C libraries read "0177.0.0.1" as octal, "127.1" as a shortened address and "2130706433" as one
// number, while other readers take them as decimal or as names: the host the agent would reach
// depends on who reads it. Such hosts are refused; plain dotted quads and names that merely
// contain numbers are not.
TEST(HttpUrlTest, RefusesNumericHostsThatAreNotDottedQuads) {
  const std::string rule =
      "an IPv4 address is written as four decimal numbers from 0 to 255, without leading zeros";
  for (const char* host : {"0177.0.0.1", "010.0.0.1", "127.000.000.001", "2130706433", "0x7f.0.0.1",
                           "0X7F000001", "127.1", "127.0.1", "1.2.3.4.5", "256.0.0.1", "127.0.0.1.",
                           "x1.2.3.4", "example.123", "0", "0x"}) {
    SCOPED_TRACE(host);
    Result<HttpUrl> url = ParseHttpUrl(std::string("http://") + host + ":8080/x");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(),
              std::string("invalid URL: invalid host \"") + host + "\": " + rule);
  }
  for (const char* host : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.1.example",
                           "0x7f.example", "123.example", "127.0.0.1x", "1e5"}) {
    SCOPED_TRACE(host);
    Result<HttpUrl> url = ParseHttpUrl(std::string("http://") + host + ":8080/x");
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->host, host);
  }
}

// Redirect targets are only shown in messages, but they must name the host the server named.
TEST(HttpUrlTest, ResolvesRedirectTargetsWithTheSameReader) {
  struct Case {
    std::string base;
    std::string ref;
    std::string resolved;
  };
  const std::string base = "https://api.example:444/api/v2/x?q=1";
  const std::vector<Case> cases = {
      {base, "https://10.0.0.1.evil.example/steal", "https://10.0.0.1.evil.example/steal"},
      {base, "//1.2.3.4.example.com:81/p", "https://1.2.3.4.example.com:81/p"},
      {base, "/other", "https://api.example:444/other"},
      {base, "y/../z?r", "https://api.example:444/api/v2/z?r"},
      {base, "?r=2", "https://api.example:444/api/v2/x?r=2"},
      {base, "https://u:pw@h/a/./b", "https://h/a/b"},
      {"https://u:pw@10.0.0.1.nip.io/a/b", "c", "https://10.0.0.1.nip.io/a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::string> resolved = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved);
  }
  // A base without an authority has no host for a relative reference; its path, which may look
  // like user information and a host, must not be taken for one. The message hides what may be
  // a password all the same: a value without "//" may be one written without a scheme.
  for (const char* ref : {"y", "", "?q", "/p"}) {
    SCOPED_TRACE(ref);
    Result<std::string> resolved = ResolveReference("scheme:u:p@ss@h.example:80/x", ref);
    ASSERT_FALSE(resolved) << *resolved;
    EXPECT_EQ(resolved.error().message(), "invalid URL: no host in h.example:80/x");
  }
  Result<std::string> absolute = ResolveReference("scheme:x", "https://h/p");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(*absolute, "https://h/p");
}

}  // namespace
}  // namespace qb::xnet
