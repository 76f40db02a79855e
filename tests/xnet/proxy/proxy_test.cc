#include "xnet/proxy/proxy.h"

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "xnet/proxy/environment.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/scripted_proxy.h"
#include "xnet/proxy/socks5.h"

namespace qb::xnet::proxy {
namespace {

using testing::NamedDialer;
using Vars = std::map<std::string, std::string, std::less<>>;

Environment envOf(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The SOCKS5 proxy a dialer goes to, or "" when it is not a socks5 dialer.
std::string socksAddr(const std::shared_ptr<Dialer>& d) {
  auto* s = dynamic_cast<socks5*>(d.get());
  return s == nullptr ? "" : s->Addr();
}

class FromEnvironmentTest : public ::testing::Test {
 protected:
  std::shared_ptr<Dialer> direct_ = std::make_shared<NamedDialer>("direct");
};

TEST_F(FromEnvironmentTest, TakesTheFirstUsableSocksVariable) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::string proxy;  // the SOCKS5 proxy chosen, "" for direct
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, ""},
      {"SOCKS_SERVER without a scheme", {{"SOCKS_SERVER", "10.9.8.7:1080"}}, "10.9.8.7:1080"},
      {"SOCKS_SERVER without a port", {{"SOCKS_SERVER", "socks.corp"}}, "socks.corp:1080"},
      {"SOCKS_SERVER first", {{"SOCKS_SERVER", "a:1"}, {"ALL_PROXY", "socks5://b:2"}}, "a:1"},
      {"ALL_PROXY with an http URL is skipped", {{"ALL_PROXY", "http://web.corp:3128"}}, ""},
      {"then all_proxy is tried",
       {{"ALL_PROXY", "http://web.corp:3128"}, {"all_proxy", "socks5://c:3"}},
       "c:3"},
      {"an unusable SOCKS_SERVER is skipped",
       {{"SOCKS_SERVER", "socks5://a:0"}, {"ALL_PROXY", "socks://b:2"}},
       "b:2"},
      {"an unparsable value is skipped",
       {{"SOCKS_SERVER", "socks5://a b"}, {"all_proxy", "c"}},
       "c:1080"},
      {"port 65536 is unusable", {{"ALL_PROXY", "a:65536"}}, ""},
      {"credentials without a scheme", {{"SOCKS_SERVER", "qbuser:qbpass@s:1080"}}, "s:1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Dialer> d = FromEnvironment(envOf(c.vars), direct_);
    if (c.proxy.empty()) {
      EXPECT_EQ(d, direct_);
      continue;
    }
    EXPECT_EQ(socksAddr(d), c.proxy);
    EXPECT_EQ(dynamic_cast<socks5&>(*d).Forward(), direct_);
  }
  auto with_user = FromEnvironment(envOf({{"SOCKS_SERVER", "qbuser:qbpass@s:1080"}}), direct_);
  EXPECT_EQ(dynamic_cast<socks5&>(*with_user).User(), "qbuser");
}

TEST_F(FromEnvironmentTest, NoProxySendsListedDestinationsDirect) {
  for (std::string_view variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    std::shared_ptr<Dialer> d =
        FromEnvironment(envOf({{"SOCKS_SERVER", "socks.corp:1080"},
                               {std::string(variable), "10.0.0.0/8,*.corp,db1.,::1"}}),
                        direct_);
    auto* per_host = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(per_host, nullptr);
    EXPECT_EQ(socksAddr(per_host->Default()), "socks.corp:1080");
    EXPECT_EQ(per_host->Bypass(), direct_);
    for (std::string host : {"10.1.2.3", "a.corp", "corp", "db1", "::1"}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(per_host->dialerForRequest(host), direct_);
    }
    for (std::string host : {"xcorp", "DB1", "intranet.example"}) {
      SCOPED_TRACE(host);
      EXPECT_EQ(per_host->dialerForRequest(host), per_host->Default());
    }
  }
  // NO_PROXY wins over no_proxy.
  std::shared_ptr<Dialer> d = FromEnvironment(
      envOf({{"SOCKS_SERVER", "s:1"}, {"NO_PROXY", "a"}, {"no_proxy", "b"}}), direct_);
  auto& per_host = dynamic_cast<PerHost&>(*d);
  EXPECT_EQ(per_host.dialerForRequest("a"), direct_);
  EXPECT_NE(per_host.dialerForRequest("b"), direct_);
}

TEST_F(FromEnvironmentTest, OneVariable) {
  Environment env = envOf({{"SOCKS_SERVER", "s:1"}, {"ALL_PROXY", "ftp://x"}});
  EXPECT_EQ(socksAddr(fromEnvironment("SOCKS_SERVER", env, direct_)), "s:1");
  EXPECT_EQ(fromEnvironment("ALL_PROXY", env, direct_), nullptr);
  EXPECT_EQ(fromEnvironment("all_proxy", env, direct_), nullptr);
}

TEST(DirectDialerTest, FromEnvironmentWithoutArgumentsReadsTheProcess) {
  std::shared_ptr<Dialer> before = directDialer();
  ASSERT_NE(before, nullptr);
  auto mine = std::make_shared<NamedDialer>("timeout dialer");
  SetDirectDialer(mine);
  ::setenv("SOCKS_SERVER", "10.1.1.1:1080", 1);
  std::shared_ptr<Dialer> d = FromEnvironment();
  ::unsetenv("SOCKS_SERVER");
  SetDirectDialer(before);
  EXPECT_EQ(socksAddr(d), "10.1.1.1:1080");
  EXPECT_EQ(dynamic_cast<socks5&>(*d).Forward(), mine);
}

// What a request to scheme://host:port is sent through, as a short text a table can hold:
// "direct", "socks <addr>", "per-host", "http <address>", "https <address>" or the error.
std::string routeText(const Routing& routing, std::string_view scheme, std::string_view host,
                      uint16_t port, const std::shared_ptr<Dialer>& direct) {
  Result<Route> r = routing.RouteFor(scheme, host, port);
  if (!r) {
    return "error " + r.error().message();
  }
  if (r->http_proxy) {
    EXPECT_EQ(r->dialer, direct) << "an HTTP proxy is reached directly";
    return (r->http_proxy->tls ? "https " : "http ") + r->http_proxy->address;
  }
  if (r->dialer == direct) {
    return "direct";
  }
  if (dynamic_cast<PerHost*>(r->dialer.get()) != nullptr) {
    return "per-host";
  }
  return "socks " + socksAddr(r->dialer);
}

class ConfigureTest : public ::testing::Test {
 protected:
  std::shared_ptr<Dialer> direct_ = std::make_shared<NamedDialer>("direct");

  // Every proxy variable set, so that a mode that should ignore the environment shows it.
  Vars everything_ = {{"SOCKS_SERVER", "socks.corp:1080"},
                      {"HTTP_PROXY", "http://web.corp:3128"},
                      {"HTTPS_PROXY", "http://web.corp:3129"},
                      {"NO_PROXY", "*.corp"}};

  struct Request {
    std::string scheme;
    std::string host;
    uint16_t port;
    std::string route;
  };
  void expectRoutes(const Routing& routing, const std::vector<Request>& requests) {
    for (const Request& r : requests) {
      SCOPED_TRACE(r.scheme + "://" + r.host + ":" + std::to_string(r.port));
      EXPECT_EQ(routeText(routing, r.scheme, r.host, r.port, direct_), r.route);
    }
  }
};

TEST_F(ConfigureTest, EmptyMeansDirectWhateverTheEnvironment) {
  Result<Routing> routing = Configure("", direct_, envOf(everything_));
  ASSERT_TRUE(routing.has_value());
  EXPECT_EQ(routing->ConnectionOpener(), nullptr);
  expectRoutes(*routing,
               {{"https", "api.example", 443, "direct"}, {"http", "api.example", 80, "direct"}});
}

TEST_F(ConfigureTest, AutoWithASocksProxyOpensEveryConnectionThroughIt) {
  Vars vars = everything_;
  vars.erase("NO_PROXY");
  Result<Routing> routing = Configure("auto", direct_, envOf(vars));
  ASSERT_TRUE(routing.has_value());
  EXPECT_EQ(socksAddr(routing->ConnectionOpener()), "socks.corp:1080");
  // HTTP_PROXY and HTTPS_PROXY are ignored then, the local host included.
  expectRoutes(*routing, {{"https", "api.example", 443, "socks socks.corp:1080"},
                          {"http", "api.example", 80, "socks socks.corp:1080"},
                          {"https", "localhost", 443, "socks socks.corp:1080"}});

  routing = Configure("auto", direct_, envOf(everything_));
  ASSERT_TRUE(routing.has_value());
  auto* per_host = dynamic_cast<PerHost*>(routing->ConnectionOpener().get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->dialerForRequest("db.corp"), direct_);
  EXPECT_EQ(socksAddr(per_host->dialerForRequest("api.example")), "socks.corp:1080");
  expectRoutes(*routing, {{"https", "api.example", 443, "per-host"}});
}

TEST_F(ConfigureTest, AutoWithoutASocksProxyAppliesTheHttpProxyVariables) {
  Result<Routing> routing =
      Configure("auto", direct_,
                envOf({{"ALL_PROXY", "http://all.corp:3128"},
                       {"HTTPS_PROXY", "https://u:p@secure.corp"},
                       {"HTTP_PROXY", "plain.corp:8080"},
                       {"NO_PROXY",
                        " 10.0.0.0/8, .corp, db1.example., *.lan, 192.168.1.9, "
                        "[fd00::1]:8443, cache.example:8080, ::2"}}));
  ASSERT_TRUE(routing.has_value());
  EXPECT_EQ(routing->ConnectionOpener(), nullptr);
  expectRoutes(*routing, {
                             {"https", "api.example", 443, "https secure.corp:443"},
                             {"HTTPS", "api.example", 443, "https secure.corp:443"},
                             {"http", "api.example", 80, "http plain.corp:8080"},
                             {"ws", "api.example", 80, "direct"},
                             // Never for the local host.
                             {"https", "localhost", 443, "direct"},
                             {"https", "LocalHost.", 443, "direct"},
                             {"https", "127.0.0.1", 443, "direct"},
                             {"https", "127.9.9.9", 443, "direct"},
                             {"https", "::1", 443, "direct"},
                             // NO_PROXY: networks, addresses, domains, ports; any case.
                             {"https", "10.1.2.3", 443, "direct"},
                             {"https", "::ffff:10.1.2.3", 443, "direct"},
                             {"https", "11.1.2.3", 443, "https secure.corp:443"},
                             {"https", "corp", 443, "direct"},
                             {"https", "a.b.CORP", 443, "direct"},
                             {"https", "xcorp", 443, "https secure.corp:443"},
                             {"https", "db1.example", 443, "direct"},
                             {"https", "x.db1.example", 443, "direct"},
                             {"https", "db2.example", 443, "https secure.corp:443"},
                             {"https", "a.lan", 443, "direct"},
                             {"https", "192.168.1.9", 443, "direct"},
                             {"https", "fd00::1", 8443, "direct"},
                             {"https", "fd00::1", 443, "https secure.corp:443"},
                             {"http", "cache.example", 8080, "direct"},
                             {"http", "cache.example", 80, "http plain.corp:8080"},
                             {"https", "::2", 443, "direct"},
                             // The metadata address is not special here.
                             {"http", "169.254.169.254", 80, "http plain.corp:8080"},
                         });
  Route r = *routing->RouteFor("https", "api.example", 443);
  ASSERT_TRUE(r.http_proxy.has_value());
  EXPECT_EQ(r.http_proxy->host, "secure.corp");
  ASSERT_TRUE(r.http_proxy->auth.has_value());
  EXPECT_EQ(r.http_proxy->auth->User, "u");
  EXPECT_EQ(r.http_proxy->auth->Password, "p");
  EXPECT_EQ(r.http_proxy->url, "https://u:secret@secure.corp");
}

TEST_F(ConfigureTest, AutoHttpProxyVariablesInEitherCase) {
  struct Case {
    std::string_view name;
    Vars vars;
    std::string https_route;
    std::string http_route;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "direct", "direct"},
      {"lower case", {{"https_proxy", "s:1"}, {"http_proxy", "p:2"}}, "http s:1", "http p:2"},
      {"upper case first", {{"HTTPS_PROXY", "S:1"}, {"https_proxy", "s:1"}}, "http S:1", "direct"},
      {"https requests never fall back to HTTP_PROXY",
       {{"HTTP_PROXY", "p:2"}},
       "direct",
       "http p:2"},
      {"NO_PROXY * bypasses everything",
       {{"HTTPS_PROXY", "s:1"}, {"no_proxy", "*"}},
       "direct",
       "direct"},
      {"a SOCKS5 URL in HTTPS_PROXY", {{"HTTPS_PROXY", "socks5://s"}}, "socks s:1080", "direct"},
      {"IPv6 proxy", {{"HTTP_PROXY", "http://[fd00::3]"}}, "direct", "http [fd00::3]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Routing> routing = Configure("auto", direct_, envOf(c.vars));
    ASSERT_TRUE(routing.has_value());
    expectRoutes(*routing, {{"https", "api.example", 443, c.https_route},
                            {"http", "api.example", 80, c.http_route}});
  }
}

// A proxy variable with no host names the local host: requests it covers fail rather than
// hand the proxy credentials to whatever listens there.
TEST_F(ConfigureTest, AutoFailsRequestsThroughAProxyVariableWithNoHost) {
  Result<Routing> routing = Configure("auto", direct_, envOf({{"HTTPS_PROXY", "u:hunter2@"}}));
  ASSERT_TRUE(routing.has_value());
  Result<Route> r = routing->RouteFor("https", "api.example", 443);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "proxy: bad HTTPS_PROXY: no host in proxy URL \"http://u:secret@\"");
}

TEST_F(ConfigureTest, AutoFailsRequestsThatAnUnusableHttpProxyVariableCovers) {
  Result<Routing> routing = Configure("auto", direct_,
                                      envOf({{"HTTPS_PROXY", "ftp://files.corp"},
                                             {"HTTP_PROXY", "http://u:hunter2@web.corp:x"},
                                             {"NO_PROXY", "db.corp"}}));
  ASSERT_TRUE(routing.has_value());
  Result<Route> r = routing->RouteFor("https", "api.example", 443);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "proxy: bad HTTPS_PROXY: unknown scheme ftp");
  r = routing->RouteFor("http", "api.example", 80);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "proxy: bad HTTP_PROXY: parse \"http://secret@web.corp:x\": invalid port \":x\" "
            "after host");
  expectRoutes(*routing,
               {{"https", "db.corp", 443, "direct"}, {"http", "localhost", 80, "direct"}});
}

TEST_F(ConfigureTest, AnHttpProxyCarriesEveryRequestButLinkLocalOnes) {
  struct Case {
    std::string uri;
    std::string route;
    std::string url;  // redacted
    std::optional<std::pair<std::string, std::string>> auth;
  };
  const std::vector<Case> cases = {
      {"http://web.corp:3128", "http web.corp:3128", "http://web.corp:3128", std::nullopt},
      {"HTTP://web.corp", "http web.corp:80", "http://web.corp", std::nullopt},
      {"https://u:p%40ss@secure.corp", "https secure.corp:443", "https://u:secret@secure.corp",
       std::pair<std::string, std::string>("u", "p@ss")},
      {"http://u@[::1]:3128/", "http [::1]:3128", "http://u@[::1]:3128",
       std::pair<std::string, std::string>("u", "")},
      // Ports are the dialer's to judge, as for any address.
      {"http://web.corp:0", "http web.corp:0", "http://web.corp:0", std::nullopt},
      {"http://web.corp:65536", "http web.corp:65536", "http://web.corp:65536", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Result<Routing> routing = Configure(c.uri, direct_, envOf(everything_));
    ASSERT_TRUE(routing.has_value()) << routing.error().message();
    EXPECT_EQ(routing->ConnectionOpener(), nullptr);
    expectRoutes(*routing, {{"https", "api.example", 443, c.route},
                            {"http", "api.example", 80, c.route},
                            {"https", "localhost", 443, c.route},
                            {"https", "a.corp", 443, c.route},
                            {"http", "169.254.169.254", 80, "direct"},
                            {"http", "169.254.0.1", 80, "direct"},
                            {"https", "169.254.255.255", 443, "direct"},
                            {"http", "169.25.0.1", 80, c.route},
                            // Only an IPv4 literal is link-local; a name is proxied like any.
                            {"https", "169.254.api.example.test", 443, c.route},
                            {"https", "169.254.169.254.example.test", 443, c.route},
                            {"https", "169.254.1", 443, c.route},
                            {"https", "::ffff:169.254.169.254", 443, c.route},
                            {"https", "169.2540.0.1", 443, c.route}});
    Route r = *routing->RouteFor("https", "api.example", 443);
    EXPECT_EQ(r.http_proxy->url, c.url);
    if (c.auth) {
      ASSERT_TRUE(r.http_proxy->auth.has_value());
      EXPECT_EQ(r.http_proxy->auth->User, c.auth->first);
      EXPECT_EQ(r.http_proxy->auth->Password, c.auth->second);
    } else {
      EXPECT_FALSE(r.http_proxy->auth.has_value());
    }
  }
}

TEST_F(ConfigureTest, ASocksProxyOpensEveryConnection) {
  for (std::string uri : {"socks5://socks.corp:1081", "SOCKS://socks.corp:1081"}) {
    SCOPED_TRACE(uri);
    Result<Routing> routing = Configure(uri, direct_, envOf(everything_));
    ASSERT_TRUE(routing.has_value()) << routing.error().message();
    auto* s = dynamic_cast<socks5*>(routing->ConnectionOpener().get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), "socks.corp:1081");
    EXPECT_EQ(s->Forward(), direct_);
    expectRoutes(*routing, {{"https", "api.example", 443, "socks socks.corp:1081"},
                            {"http", "169.254.169.254", 80, "socks socks.corp:1081"},
                            {"https", "a.corp", 443, "socks socks.corp:1081"}});
  }
}

TEST_F(ConfigureTest, RefusesValuesItCannotUse) {
  struct Case {
    std::string uri;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"socks5://socks.corp:0", "proxy: invalid port in socks.corp:0"},
      {"socks5://socks.corp:65536", "proxy: invalid port in socks.corp:65536"},
      {"socks5://u:p@socks.corp:", "proxy: invalid port in socks.corp:"},
      {"socks5:socks.corp:1080", "proxy: invalid URL"},
      {"socks5://", "proxy: invalid URL"},
      {"ftp://files.corp", "unknown scheme ftp"},
      {"socks4://s:1080", "unknown scheme socks4"},
      {"Auto", "parse \"Auto\": missing protocol scheme"},
      {"auto ", "parse \"auto \": missing protocol scheme"},
      {"socks.corp:1080", "unknown scheme socks.corp"},
      {"10.0.0.1:1080", "parse \"10.0.0.1:1080\": missing protocol scheme"},
      {"http://u:hunter2@[::1", "parse \"http://secret@[::1\": missing ']' in host"},
      // No host would be the local host: the proxy credentials would go to whatever listens.
      {"http://user:pw@", "no host in proxy URL \"http://user:secret@\""},
      {"http://user:pw@:3128", "no host in proxy URL \"http://user:secret@:3128\""},
      {"https://", "no host in proxy URL \"https://\""},
      {"http://[]:3128", "parse \"http://[]:3128\": invalid IPv6 address \"\" in host"},
      {"socks5://u:p@:1080", "proxy: invalid URL"},
      {"socks://:1080", "proxy: invalid URL"},
      {"socks5://u:hunter2@" + std::string(300, 'h') + ":1080x",
       "parse \"socks5://secret@" + std::string(300, 'h') +
           ":1080x\": invalid port \":1080x\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Result<Routing> routing = Configure(c.uri, direct_, envOf(everything_));
    ASSERT_FALSE(routing.has_value());
    EXPECT_EQ(routing.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qb::xnet::proxy
