#include "xnet/proxy/per_host.h"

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
using testing::NamedDialer;

class PerHostTest : public ::testing::Test {
 protected:
  std::shared_ptr<NamedDialer> proxy_ = std::make_shared<NamedDialer>("proxy");
  std::shared_ptr<NamedDialer> direct_ = std::make_shared<NamedDialer>("direct");
  PerHost per_host_{proxy_, direct_};

  struct Case {
    std::string host;
    bool bypass;
  };
  void expectRoutes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(per_host_.dialerForRequest(c.host).get(), c.bypass ? direct_.get() : proxy_.get());
    }
  }
};

TEST_F(PerHostTest, BypassesNetworksZonesAndHostsAsListed) {
  per_host_.AddFromString("10.0.0.0/8, *.corp, db1., ::1");
  expectRoutes({
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},
      {"a.corp", true},
      {"b.a.corp", true},
      {"corp", true},
      {"db1", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"11.1.2.3", false},
      {"xcorp", false},
      {"corp.example", false},
      {"DB1", false},  // names compare byte for byte
      {"A.CORP", false},
      {"db1.", false},
      {"db10", false},
      // Names are never resolved: one that would resolve into 10.0.0.0/8 still takes the proxy.
      {"intranet.example", false},
      {"127.0.0.1", false},
  });
}

TEST_F(PerHostTest, ReadsEachKindOfEntry) {
  per_host_.AddFromString(
      " 192.168.1.7 ,\t2001:db8::/32,,  ,.lab, *.dev., host.example.,*.x.y ,172.16.0.1/12,"
      "10.0.0.0/33,bogus/8,fe80::/200,*");
  expectRoutes({
      {"192.168.1.7", true},
      {"::ffff:192.168.1.7", true},  // an address and its IPv4-mapped form are one
      {"192.168.1.8", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"172.31.255.255", true},  // a network given with host bits set
      {"172.32.0.0", false},
      {".lab", true},  // ".lab" without a star is an exact host name
      {"a.lab", false},
      {"lab", false},
      {"a.dev", true},
      {"dev", true},
      {"host.example", true},
      {"a.x.y", true},
      {"x.y", true},
      {"y", false},
      // Unreadable networks are dropped, not taken as names.
      {"bogus", false},
      {"10.0.0.1", false},
      {"*", true},
      {"anything", false},
  });
}

TEST_F(PerHostTest, AddZoneAndAddHostNormalise) {
  per_host_.AddZone("corp.");
  per_host_.AddZone(".lan");
  per_host_.AddHost("db2.");
  expectRoutes({{"corp", true},
                {"a.corp", true},
                {"lan", true},
                {"b.lan", true},
                {"db2", true},
                {"db2.", false}});
}

TEST_F(PerHostTest, DialsWithTheUnchangedNetworkAndAddress) {
  per_host_.AddFromString("::1,*.corp");
  struct DialCase {
    std::string network;
    std::string address;
    std::string error;  // the chosen dialer's name, or the splitting error
  };
  const std::vector<DialCase> cases = {
      {"tcp6", "[::1]:443", "direct"},
      {"tcp", "a.corp:80", "direct"},
      {"tcp4", "10.1.2.3:80", "proxy"},
      {"tcp", "api.example:443", "proxy"},
      {"tcp", "api.example", "address api.example: missing port in address"},
      {"tcp", "::1:443", "address ::1:443: too many colons in address"},
  };
  for (const DialCase& c : cases) {
    SCOPED_TRACE(c.address);
    proxy_->dialed.clear();
    direct_->dialed.clear();
    Result<std::unique_ptr<Conn>> conn = BlockOn(per_host_.Dial(c.network, c.address));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    auto& dialed = c.error == "direct" ? direct_->dialed : proxy_->dialed;
    if (c.error == "direct" || c.error == "proxy") {
      ASSERT_EQ(dialed.size(), 1u);
      EXPECT_EQ(dialed[0].first, c.network);
      EXPECT_EQ(dialed[0].second, c.address);
    } else {
      EXPECT_TRUE(proxy_->dialed.empty());
      EXPECT_TRUE(direct_->dialed.empty());
    }
  }
}

}  // namespace
}  // namespace qb::xnet::proxy
