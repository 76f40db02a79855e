// The API client through every kind of proxy the connection layer speaks, against the stand-in
// API: tinyproxy as an HTTP proxy (CONNECT for https, absolute form for http, Basic credentials
// right, wrong and missing), stunnel in front of it as an HTTPS proxy, microsocks as a SOCKS5
// proxy named in proxy-uri or found in the environment. Every peer runs on loopback, started
// and stopped here.

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "net-setup/net_setup.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/peer.h"
#include "xnet/http.h"
#include "xnet/proxy/environment.h"

namespace qb {
namespace {

using core::runtime::BlockOn;
using testing::ApiStandin;
using testing::Peer;
using testing::RecordedHeader;
using testing::TempDir;

// One test root that both the stand-in's and the HTTPS proxy's certificates chain to. It stands
// for the operating system's store through SSL_CERT_FILE, so the connection layer verifies both
// ends as it would in the field.
class ApiProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto ca = tools::certs::MakeCa("qb proxy test root");
    auto leaf = tools::certs::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"});
    std::ofstream(*dir_ / "ca.pem") << ca.cert_pem;
    std::ofstream(*dir_ / "cert.pem") << leaf.cert_pem;
    std::ofstream(*dir_ / "key.pem") << leaf.key_pem;
    ::setenv("SSL_CERT_FILE", (*dir_ / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete dir_;
  }
  void TearDown() override {
    xnet::http::SetDefaultTransport(std::make_shared<xnet::http::logTransport>());
  }

  // A stand-in API, HTTPS with the test root's certificate unless plain.
  std::unique_ptr<ApiStandin> standin(bool plain = false) {
    ApiStandin::Options o;
    o.plain = plain;
    if (!plain) {
      o.cert_file = *dir_ / "cert.pem";
      o.key_file = *dir_ / "key.pem";
    }
    auto s = std::make_unique<ApiStandin>(o);
    EXPECT_TRUE(s->Up()) << s->Output();
    return s;
  }

  // tinyproxy with Basic credentials qbuser/qbpass; CONNECT is allowed to connect_port only.
  std::unique_ptr<Peer> tinyproxy(uint16_t connect_port) {
    return std::make_unique<Peer>(peers_, "tinyproxy", [this, connect_port](uint16_t port) {
      std::ofstream(peers_ / "tinyproxy.conf")
          << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
          << "LogFile \"" << (peers_ / "tinyproxy.log") << "\"\n"
          << "PidFile \"" << (peers_ / "tinyproxy.pid") << "\"\n"
          << "Allow 127.0.0.1\nBasicAuth qbuser qbpass\nConnectPort " << connect_port << "\n";
      return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", peers_ / "tinyproxy.conf"};
    });
  }

  // stunnel taking TLS on its port and handing the plain bytes to target.
  std::unique_ptr<Peer> stunnel(const std::string& target) {
    return std::make_unique<Peer>(peers_, "stunnel", [this, target](uint16_t port) {
      std::ofstream(peers_ / "stunnel.conf")
          << "foreground = yes\npid = " << (peers_ / "stunnel.pid") << "\n[https-proxy]\n"
          << "accept = 127.0.0.1:" << port << "\nconnect = " << target << "\n"
          << "cert = " << (*dir_ / "cert.pem") << "\nkey = " << (*dir_ / "key.pem") << "\n";
      return std::vector<std::string>{"/usr/bin/stunnel4", peers_ / "stunnel.conf"};
    });
  }

  std::unique_ptr<Peer> microsocks() {
    return std::make_unique<Peer>(peers_, "microsocks",
                                  testing::MicrosocksArgv("qbuser", "qbpass"));
  }

  // Sets up the connection layer with proxy_uri (and env for "auto") and checks in once
  // through it with a fresh client of base URI base.
  api::CallResult checkIn(const std::string& proxy_uri, const std::string& base,
                          const xnet::proxy::Environment& env = xnet::proxy::ProcessEnvironment()) {
    Status set = netsetup::NetSetup(proxy_uri, netsetup::CertRoots::kOperatingSystem,
                                    xnet::TlsVerify::kVerify, env);
    EXPECT_TRUE(set) << set.error().message();
    api::SetBaseURI(base + "/api");
    std::shared_ptr<api::Client> client = api::NewClient("tok-proxy", registry_);
    return BlockOn(client->Agents.CheckIn(42, "qb-docdb-query", api::AgentStatus{}));
  }

  static TempDir* dir_;
  TempDir peers_;
  api::ClientRegistry registry_;
};
TempDir* ApiProxyTest::dir_ = nullptr;

TEST_F(ApiProxyTest, HttpProxyTunnelsHttpsWithItsCredentials) {
  auto api = standin();
  auto proxy = tinyproxy(api->Port());
  ASSERT_TRUE(proxy->Up()) << proxy->Errors();
  const std::string addr = proxy->Addr();
  const std::string checkin_url =
      "POST " + api->BaseUri() + "/api/v2/hosts/42/agents/qb-docdb-query/checkin: ";

  api::CallResult ok = checkIn("http://qbuser:qbpass@" + addr, api->BaseUri());
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  ASSERT_EQ(api->Requests().size(), 1u);
  EXPECT_EQ(RecordedHeader(api->Requests()[0], "Proxy-Authorization"), "");

  struct Case {
    std::string name;
    std::string proxy_uri;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", "http://qbuser:wrong@" + addr,
       checkin_url + "proxyconnect http://qbuser:secret@" + addr +
           ": proxy refused the credentials: 401 Unauthorized"},
      {"no credentials", "http://" + addr,
       checkin_url + "proxyconnect http://" + addr +
           ": proxy requires credentials: 407 Proxy Authentication Required"},
      {"proxy not there", "http://qbuser:qbpass@127.0.0.1:1",
       checkin_url + "proxyconnect http://qbuser:secret@127.0.0.1:1: dial tcp 127.0.0.1:1: "
                     "connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::CallResult r = checkIn(c.proxy_uri, api->BaseUri());
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_FALSE(r.response);
  }
  EXPECT_EQ(api->Requests().size(), 1u);
}

TEST_F(ApiProxyTest, HttpProxyForwardsPlainHttpInAbsoluteForm) {
  auto api = standin(/*plain=*/true);
  auto proxy = tinyproxy(1);
  ASSERT_TRUE(proxy->Up()) << proxy->Errors();
  api::CallResult ok = checkIn("http://qbuser:qbpass@" + proxy->Addr(), api->BaseUri());
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  std::vector<nlohmann::json> got = api->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["target"], "/api/v2/hosts/42/agents/qb-docdb-query/checkin");
  EXPECT_NE(RecordedHeader(got[0], "Via").find("tinyproxy"), std::string::npos);
  // The proxy's credentials are the proxy's: it does not pass them on.
  EXPECT_EQ(RecordedHeader(got[0], "Proxy-Authorization"), "");
  EXPECT_EQ(RecordedHeader(got[0], "Authorization"), "Bearer tok-proxy");

  // A wrong password is answered by the proxy itself: 401, or a reset when tinyproxy closes
  // before reading our body, which discards its answer on our side. Either way nothing passes.
  api::CallResult refused = checkIn("http://qbuser:wrong@" + proxy->Addr(), api->BaseUri());
  ASSERT_TRUE(refused.error);
  if (refused.response) {
    EXPECT_EQ(refused.response->StatusCode, 401);
  }
  EXPECT_EQ(api->Requests().size(), 1u);
}

TEST_F(ApiProxyTest, HttpsProxyIsReachedOverTls) {
  auto api = standin();
  auto proxy = tinyproxy(api->Port());
  ASSERT_TRUE(proxy->Up()) << proxy->Errors();
  auto front = stunnel(proxy->Addr());
  ASSERT_TRUE(front->Up()) << front->Errors();
  const std::string port = std::to_string(front->Port());

  api::CallResult ok = checkIn("https://qbuser:qbpass@localhost:" + port, api->BaseUri());
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(api->Requests().size(), 1u);

  api::CallResult wrong = checkIn("https://qbuser:wrong@localhost:" + port, api->BaseUri());
  ASSERT_TRUE(wrong.error);
  EXPECT_NE(wrong.error->message().find("proxy refused the credentials: 401 Unauthorized"),
            std::string::npos)
      << wrong.error->message();
  // Plain HTTP to the TLS port is no proxy at all.
  api::CallResult plain = checkIn("http://qbuser:qbpass@localhost:" + port, api->BaseUri());
  EXPECT_TRUE(plain.error);
  EXPECT_EQ(api->Requests().size(), 1u);
}

// An answer whose body runs to the end of the connection, which the API closes without TLS
// close_notify: taken directly, through a CONNECT tunnel, and through the tunnel inside the TLS
// of an HTTPS proxy, where the proxy's own TLS stream ends too.
TEST_F(ApiProxyTest, AnAnswerEndedByTheConnectionPassesEveryKindOfProxy) {
  ApiStandin::Options o;
  o.rules = R"([{"path": "/v2/hosts/42/agents/qb-docdb-query/checkin", "until_close": true,
                 "body": "ok"}])";
  o.cert_file = *dir_ / "cert.pem";
  o.key_file = *dir_ / "key.pem";
  ApiStandin api(o);
  ASSERT_TRUE(api.Up()) << api.Output();
  auto proxy = tinyproxy(api.Port());
  ASSERT_TRUE(proxy->Up()) << proxy->Errors();
  auto front = stunnel(proxy->Addr());
  ASSERT_TRUE(front->Up()) << front->Errors();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"direct", ""},
      {"HTTP proxy", "http://qbuser:qbpass@" + proxy->Addr()},
      {"HTTPS proxy", "https://qbuser:qbpass@localhost:" + std::to_string(front->Port())},
  };
  for (const auto& [name, proxy_uri] : routes) {
    SCOPED_TRACE(name);
    api::CallResult r = checkIn(proxy_uri, api.BaseUri());
    EXPECT_TRUE(r.ok()) << r.error->message();
    EXPECT_TRUE(r.response && r.response->StatusCode == 200);
  }
  EXPECT_EQ(api.Requests().size(), routes.size());
}

TEST_F(ApiProxyTest, Socks5ProxyFromTheSettingOrTheEnvironment) {
  auto api = standin();
  auto socks = microsocks();
  ASSERT_TRUE(socks->Up()) << socks->Errors();
  const std::string addr = socks->Addr();

  api::CallResult ok = checkIn("socks5://qbuser:qbpass@" + addr, api->BaseUri());
  ASSERT_TRUE(ok.ok()) << ok.error->message();
  api::CallResult wrong = checkIn("socks5://qbuser:wrong@" + addr, api->BaseUri());
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->message(),
            "POST " + api->BaseUri() + "/api/v2/hosts/42/agents/qb-docdb-query/checkin: " +
                "proxy: SOCKS5 proxy at " + addr + " rejected username/password");

  // "auto": SOCKS_SERVER without a scheme is a SOCKS5 proxy; NO_PROXY sends the API host past
  // it, which a proxy that refuses us proves.
  auto env = [](std::map<std::string, std::string> vars) -> xnet::proxy::Environment {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  api::CallResult from_env =
      checkIn("auto", api->BaseUri(), env({{"SOCKS_SERVER", "qbuser:qbpass@" + addr}}));
  ASSERT_TRUE(from_env.ok()) << from_env.error->message();
  api::CallResult refused_env =
      checkIn("auto", api->BaseUri(), env({{"SOCKS_SERVER", "qbuser:wrong@" + addr}}));
  EXPECT_TRUE(refused_env.error);
  api::CallResult bypassed =
      checkIn("auto", api->BaseUri(),
              env({{"SOCKS_SERVER", "qbuser:wrong@" + addr}, {"NO_PROXY", "127.0.0.1,localhost"}}));
  ASSERT_TRUE(bypassed.ok()) << bypassed.error->message();
  EXPECT_EQ(api->Requests().size(), 3u);
}

}  // namespace
}  // namespace qb
