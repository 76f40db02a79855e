#include "xnet/proxy/url.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb::xnet::proxy {
namespace {

TEST(ProxyUrlTest, ReadsTheProxyParts) {
  struct Case {
    std::string text;
    std::string scheme;
    bool has_user;
    std::string user;
    std::optional<std::string> password;
    std::string host;
    std::string hostname;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"socks5://10.0.0.1:1080", "socks5", false, "", std::nullopt, "10.0.0.1:1080", "10.0.0.1",
       "1080"},
      {"HTTP://Proxy.Corp", "http", false, "", std::nullopt, "Proxy.Corp", "Proxy.Corp", ""},
      {"http://u:p@proxy:3128/path?q#f", "http", true, "u", "p", "proxy:3128", "proxy", "3128"},
      {"socks5://user@proxy:", "socks5", true, "user", std::nullopt, "proxy:", "proxy", ""},
      {"socks5://:@proxy", "socks5", true, "", "", "proxy", "proxy", ""},
      // Passwords are written unescaped: the user information runs to the last "@".
      {"socks5://u:p@ss:w@rd@proxy:1080", "socks5", true, "u", "p@ss:w@rd", "proxy:1080", "proxy",
       "1080"},
      {"https://u%3Ax:p%2F%25@[::1]:8443", "https", true, "u:x", "p/%", "[::1]:8443", "::1",
       "8443"},
      {"socks5://[fe80::1%25eth0]:1080", "socks5", false, "", std::nullopt, "[fe80::1%eth0]:1080",
       "fe80::1%eth0", "1080"},
      {"socks5://proxy:99999", "socks5", false, "", std::nullopt, "proxy:99999", "proxy", "99999"},
      {"http:proxy:3128", "http", false, "", std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->has_user, c.has_user);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
  }
}

TEST(ProxyUrlTest, RefusesMalformedURLsWithoutShowingThePassword) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "parse \"\": missing protocol scheme"},
      {"proxy.corp", "parse \"proxy.corp\": missing protocol scheme"},
      {"10.0.0.1:1080", "parse \"10.0.0.1:1080\": missing protocol scheme"},
      {"://proxy", "parse \"://proxy\": missing protocol scheme"},
      {"/socks5://proxy", "parse \"/socks5://proxy\": missing protocol scheme"},
      {"socks5://u:hunter2@proxy:x",
       "parse \"socks5://secret@proxy:x\": invalid port \":x\" after host"},
      {"socks5://u:hunter2@proxy:1080\n",
       "parse \"socks5://secret@proxy:1080\n\": invalid control character in URL"},
      {"socks5://u:hun ter2@proxy", "parse \"socks5://secret@proxy\": invalid userinfo"},
      // The bad escape is not quoted: it is a piece of the password.
      {"socks5://u:hunter2%zz@proxy",
       "parse \"socks5://secret@proxy\": invalid URL escape in userinfo"},
      {"socks5://u:hunter2%4@proxy",
       "parse \"socks5://secret@proxy\": invalid URL escape in userinfo"},
      // A "@" past the host ends a password that holds "/", "?" or "#"; what RFC 3986 would
      // read as the host and port is the start of that password.
      {"http://quser:Zq8/Xv77@127.0.0.1:3128",
       "parse \"http://secret@127.0.0.1:3128\": userinfo holding an unescaped \"/\", \"?\" or "
       "\"#\" (write them as %2F, %3F and %23)"},
      {"http://quser:3128/Xv77@127.0.0.1:3128",
       "parse \"http://secret@127.0.0.1:3128\": userinfo holding an unescaped \"/\", \"?\" or "
       "\"#\" (write them as %2F, %3F and %23)"},
      {"socks5://proxy:1080/#@x",
       "parse \"socks5://secret@x\": userinfo holding an unescaped \"/\", \"?\" or \"#\" (write "
       "them as %2F, %3F and %23)"},
      {"socks5://[::1", "parse \"socks5://[::1\": missing ']' in host"},
      {"socks5://[::1]x", "parse \"socks5://[::1]x\": invalid port \"x\" after host"},
      {"socks5://[::1]:80:90",
       "parse \"socks5://[::1]:80:90\": invalid port \":80:90\" after host"},
      {"socks5://::1", "parse \"socks5://::1\": invalid character \":\" in host name"},
      {"socks5://pro xy:1080",
       "parse \"socks5://pro xy:1080\": invalid character \" \" in host name"},
      {"socks5://proxy%41", "parse \"socks5://proxy%41\": invalid character \"%\" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Url> url = ParseUrl(c.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), c.error);
  }
}

// Operators write passwords as they are, reserved characters included, or escaped. Whichever
// way the URL is then read, neither its errors nor its displays show any of the password.
TEST(ProxyUrlTest, HidesPasswordsHoldingReservedCharacters) {
  struct Case {
    std::string password;  // as written in the URL
    std::string decoded;   // empty when the URL is refused
  };
  std::vector<Case> cases;
  for (char c : std::string_view(":/?#[]@!$&'()*+,;=%")) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    std::string escaped = {'%', kHex[u >> 4], kHex[u & 15]};
    std::string raw = "Zq8" + std::string(1, c) + "Xv77";
    cases.push_back({"Zq8" + escaped + "Xv77", raw});
    const bool readable = std::string_view(":@!$&'()*+,;=").find(c) != std::string_view::npos;
    cases.push_back({raw, readable ? raw : ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string text = "http://quser:" + c.password + "@127.0.0.1:3128";
    const std::string shown = RedactUrlText(text);
    EXPECT_EQ(shown, "http://secret@127.0.0.1:3128");
    Result<Url> url = ParseUrl(text);
    if (c.decoded.empty()) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error().message().find("Zq8"), std::string::npos) << url.error().message();
      EXPECT_EQ(url.error().message().find("Xv77"), std::string::npos) << url.error().message();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->password, c.decoded);
    EXPECT_EQ(url->host, "127.0.0.1:3128");
    EXPECT_EQ(url->Redacted(), "http://quser:secret@127.0.0.1:3128");
  }
}

TEST(ProxyUrlTest, RedactsThePassword) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"http://u:p@proxy:3128", "http://secret@proxy:3128"},
      // A user name alone may be a token.
      {"http://tok3n@proxy:3128", "http://secret@proxy:3128"},
      // Everything up to the last "@", whatever RFC 3986 would make of it.
      {"http://proxy:3128/a:b@c", "http://secret@c"},
      {"http://u:p?q#r@proxy", "http://secret@proxy"},
      {"u:p@ss@proxy:1080", "secret@proxy:1080"},
      {"http://@proxy", "http://@proxy"},
      {"no url at all", "no url at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactUrlText(c.text), c.redacted);
  }
  Result<Url> url = ParseUrl("socks5://q%20b:p@ss@[::1]:1080/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Redacted(), "socks5://q%20b:secret@[::1]:1080");
}

}  // namespace
}  // namespace qb::xnet::proxy
