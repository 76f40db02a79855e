#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"

namespace qb::config {
namespace {

using testing::AgentOptions;
using testing::Harness;

// The agent's registry after a parse that set a few options, as its listings show it.
class UsageTest : public ::testing::Test {
 protected:
  UsageTest() : agent_(h_.cfg) {
    h_.cfg.Exit = [](int) {};
    EXPECT_TRUE(h_.cfg.Parse({"--host-id=42", "-log-level", "6", "--api-token=s3cret",
                              "--proxy-uri=http://user:pa55@proxy:3128"}));
  }

  std::string Listing(config::Listing listing) {
    h_.out.str("");
    h_.cfg.Usage(listing);
    return h_.out.str();
  }

  Harness h_;
  AgentOptions agent_;
};

TEST_F(UsageTest, PublicListingByteForByte) {
  // Column 32 holds usage texts and current values; a first-section line longer than 30 bytes
  // moves its usage text to the next line (config-file, lock-dir at 31), one of exactly 30
  // keeps it (log-dir).
  const std::string want = R"(qb-docdb-query is Quorbit's DocumentDB query agent.
See --license for the terms governing your usage of this program.

  -aggr-bin-proto="true"       Use the binary protocol when sending to qb-aggregator
  -aggr-uri="/var/run/quorbit/qb-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Quorbit qb-aggregator agent
  -api-token=""                The token to use for API communications
  -api-uri="https://api.quorbit.example/api"
                               The URI of the Quorbit API
  -config-file="/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf"
                               Read configuration from this array of files
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -host-id="0"                 Perform work related to this host ID
  -lock-dir="/var/lock/quorbit"
                               Directory where this program will write its lock file
  -log-dir="/var/log/quorbit/" Directory where this program will write its log (for --log-type=file)
  -log-level="4"               Logging level (DISABLED, FATAL, ... DEBUG)
  -log-max-backups="5"         Max. number of logs to keep (0=infinite)
  -log-max-size="50"           Max. size (in MB) for the log; zero to disable rotation
  -log-type="file"             Output type for logging (file|syslog|stderr)
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aggr-bin-proto              "true"
  -aggr-uri                    "/var/run/quorbit/qb-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -api-uri                     "https://api.quorbit.example/api"
  -config-file                 "/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf"
  -help                        "false"
  -help-json                   "false"
  -host-id                     "42"
  -lock-dir                    "/var/lock/quorbit"
  -log-dir                     "/var/log/quorbit/"
  -log-level                   "6"
  -log-max-backups             "5"
  -log-max-size                "50"
  -log-type                    "file"
  -parameter-store-prefix      ""
  -proxy-uri                   "http://xxxxx@proxy:3128"
  -version                     "false"
)";
  EXPECT_EQ(Listing(Listing::kPublic), want);
}

TEST_F(UsageTest, ListingWithHiddenOptionsByteForByte) {
  const std::string want = R"(qb-docdb-query is Quorbit's DocumentDB query agent.
See --license for the terms governing your usage of this program.

  -aggr-bin-proto="true"       Use the binary protocol when sending to qb-aggregator
  -aggr-uri="/var/run/quorbit/qb-aggregator/ipc.gob,127.0.0.1:8034"
                               The URI of the Quorbit qb-aggregator agent
  -api-token=""                The token to use for API communications
  -api-uri="https://api.quorbit.example/api"
                               The URI of the Quorbit API
  -build-version="false"       Show build version and exit
  -config-file="/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf"
                               Read configuration from this array of files
  -dry-run="false"             If enabled, writes to the API are muted
  -fetch-config="true"         Fetch configuration from, and report it to, the API
  -h="false"                   Show this usage message
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -help-secret="false"         Print all configuration options
  -host-id="0"                 Perform work related to this host ID
  -license="false"             Print the usage terms of this program
  -lock-dir="/var/lock/quorbit"
                               Directory where this program will write its lock file
  -log-dir="/var/log/quorbit/" Directory where this program will write its log (for --log-type=file)
  -log-level="4"               Logging level (DISABLED, FATAL, ... DEBUG)
  -log-max-backups="5"         Max. number of logs to keep (0=infinite)
  -log-max-size="50"           Max. size (in MB) for the log; zero to disable rotation
  -log-type="file"             Output type for logging (file|syslog|stderr)
  -override-os-certs="false"   Use embedded CA certificates instead of the ones supplied by the OS
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -pid-dir="/var/run"          Directory where this program will write its PID file
  -profiling=""                runtime profiler: <type>/<interval>, e.g. cpu/30s
  -proxy-uri=""                The URI for a http, https or socks5 proxy
  -skip-certs="false"          Make TLS accept any certificate presented by the server and any host name in that certificate
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -aggr-bin-proto              "true"
  -aggr-uri                    "/var/run/quorbit/qb-aggregator/ipc.gob,127.0.0.1:8034"
  -api-token                   "<sensitive>"
  -api-uri                     "https://api.quorbit.example/api"
  -build-version               "false"
  -config-file                 "/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf"
  -dry-run                     "false"
  -fetch-config                "true"
  -h                           "false"
  -help                        "false"
  -help-json                   "false"
  -help-secret                 "false"
  -host-id                     "42"
  -license                     "false"
  -lock-dir                    "/var/lock/quorbit"
  -log-dir                     "/var/log/quorbit/"
  -log-level                   "6"
  -log-max-backups             "5"
  -log-max-size                "50"
  -log-type                    "file"
  -override-os-certs           "false"
  -parameter-store-prefix      ""
  -pid-dir                     "/var/run"
  -profiling                   ""
  -proxy-uri                   "http://xxxxx@proxy:3128"
  -skip-certs                  "false"
  -version                     "false"
)";
  EXPECT_EQ(Listing(Listing::kWithHidden), want);
}

TEST_F(UsageTest, ReportsRealValuesWhileListingsHideThem) {
  const CurrentOptions current = h_.cfg.CurrentConfig();
  EXPECT_EQ(current.at("api-token")->Value, "s3cret");
  EXPECT_TRUE(current.at("api-token")->Sensitive);
  EXPECT_EQ(current.at("proxy-uri")->Value, "http://user:pa55@proxy:3128");
  EXPECT_FALSE(current.at("proxy-uri")->Sensitive);
}

// A small registry whose texts exercise the listings' escaping and padding.
class UsageListingTest : public ::testing::Test {
 protected:
  UsageListingTest() {
    h_.cfg.Synopsis = "A <test> & agent.";
    h_.cfg.BuildVersion = "b1";
    h_.cfg.Init();
    h_.cfg.Options().StringVar(&alpha_, "alpha", "a<b>&c", "Uses <, > & \"q\"");
    h_.cfg.Options().BoolVar(&zeta_, "zeta", false, "A hidden switch");
    h_.cfg.Hide("zeta");
  }

  std::string Output() {
    std::string s = h_.out.str();
    h_.out.str("");
    return s;
  }

  Harness h_;
  std::string alpha_;
  bool zeta_ = false;
};

TEST_F(UsageListingTest, JsonListingCompactAndIndented) {
  const std::string compact =
      R"({"name":"qb-test","version":"1.2.3","synopsis":"A <test> & agent.","buildVersion":"b1",)"
      R"("options":[{"name":"alpha","description":"Uses <, > & \"q\"","default":"a<b>&c"},)"
      R"({"name":"config-file","description":"Read configuration from this array of files",)"
      R"("default":""},{"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma )"
      R"(separated","default":""},{"name":"version","description":"Show version and exit",)"
      R"("default":"false"}]})"
      "\n";
  h_.cfg.UsageJSON(Listing::kPublic, JsonLayout::kCompact);
  EXPECT_EQ(Output(), compact);

  const std::string indented = R"({
  "name": "qb-test",
  "version": "1.2.3",
  "synopsis": "A <test> & agent.",
  "buildVersion": "b1",
  "options": [
    {
      "name": "alpha",
      "description": "Uses <, > & \"q\"",
      "default": "a<b>&c"
    },
    {
      "name": "config-file",
      "description": "Read configuration from this array of files",
      "default": ""
    },
    {
      "name": "help",
      "description": "Show this usage message",
      "default": "false"
    },
    {
      "name": "help-json",
      "description": "Show this usage message as JSON",
      "default": "false"
    },
    {
      "name": "parameter-store-prefix",
      "description": "Parameter store prefixes comma separated",
      "default": ""
    },
    {
      "name": "version",
      "description": "Show version and exit",
      "default": "false"
    }
  ]
}
)";
  h_.cfg.UsageJSON(Listing::kPublic, JsonLayout::kIndented);
  EXPECT_EQ(Output(), indented);
}

TEST_F(UsageListingTest, MarshalJsonListsEveryOptionWithItsScope) {
  const std::string want =
      R"({"name":"qb-test","version":"1.2.3","synopsis":"A <test> & agent.","buildVersion":"b1",)"
      R"("options":[{"name":"alpha","description":"Uses <, > & \"q\"","default":"a<b>&c",)"
      R"("scope":"public"},{"name":"build-version","description":"Show build version and exit",)"
      R"("default":"false","scope":"hidden"},{"name":"config-file","description":"Read )"
      R"(configuration from this array of files","default":"","scope":"public"},{"name":"h",)"
      R"("description":"Show this usage message","default":"false","scope":"hidden"},)"
      R"({"name":"help","description":"Show this usage message","default":"false",)"
      R"("scope":"public"},{"name":"help-json","description":"Show this usage message as JSON",)"
      R"("default":"false","scope":"public"},{"name":"parameter-store-prefix","description":)"
      R"("Parameter store prefixes comma separated","default":"","scope":"public"},)"
      R"({"name":"version","description":"Show version and exit","default":"false",)"
      R"("scope":"public"},{"name":"zeta","description":"A hidden switch","default":"false",)"
      R"("scope":"hidden"}]})"
      "\n";
  Result<std::string> json = h_.cfg.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, want);

  const flagSpec scoped{h_.cfg.Options().Lookup("zeta"), true, true};
  EXPECT_EQ(scoped.MarshalJSON().value(),
            R"({"name":"zeta","description":"A hidden switch","default":"false","scope":"hidden"})"
            "\n");
  const flagSpec bare{h_.cfg.Options().Lookup("zeta"), true, false};
  EXPECT_EQ(bare.MarshalJSON().value(),
            R"({"name":"zeta","description":"A hidden switch","default":"false"})"
            "\n");
}

TEST_F(UsageListingTest, EmptySynopsisAndNoListedOptions) {
  h_.cfg.Synopsis = "";
  h_.cfg.Hide("alpha", "config-file", "help", "help-json", "parameter-store-prefix", "version");
  h_.cfg.UsageJSON(Listing::kPublic, JsonLayout::kCompact);
  EXPECT_EQ(Output(), R"({"name":"qb-test","version":"1.2.3","buildVersion":"b1","options":[]})"
                      "\n");
  h_.cfg.Usage(Listing::kPublic);
  EXPECT_EQ(Output(), "qb-test is \n\n\n  Flag                         Current value\n" +
                          std::string(44, '-') + "\n");
}

TEST_F(UsageListingTest, SensitiveAndUrlValuesAreMasked) {
  std::string token, proxy;
  h_.cfg.Options().StringVar(&token, "token", "dflt-token", "A secret");
  h_.cfg.Options().StringVar(&proxy, "proxy", "", "A proxy");
  h_.cfg.MarkSensitive("token");
  h_.cfg.MarkRedactedURL("proxy");
  token = "live-token";

  struct Case {
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://user:pa55@proxy:3128", "http://xxxxx@proxy:3128"},
      {"socks5://u:p@ss@h:1080/x?y#z", "socks5://xxxxx@h:1080/x?y#z"},
      {"https://user:@proxy", "https://xxxxx@proxy"},
      {"http://tok3n@proxy:3128", "http://xxxxx@proxy:3128"},
      // Passwords holding "/", "?" or "#" unescaped: hidden up to the last "@" all the same.
      {"http://quser:Zq8/Xv77@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      {"http://quser:Zq8?Xv77@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      {"http://quser:Zq8#Xv77@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      {"http://proxy:3128/a:b@c", "http://xxxxx@c"},
      // Written without a scheme, the password is still a password.
      {"user:pw@host:1", "xxxxx@host:1"},
      {"u:p@ss@proxy:3128", "xxxxx@proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    proxy = c.value;
    h_.cfg.Usage(Listing::kPublic);
    const std::string listing = Output();
    EXPECT_NE(listing.find("\n  -proxy" + std::string(23, ' ') + "\"" + c.shown + "\"\n"),
              std::string::npos)
        << listing;
    // The default text stays in the first section; the current value is masked.
    EXPECT_NE(listing.find("\n  -token=\"dflt-token\"" + std::string(10, ' ') + "A secret\n"),
              std::string::npos);
    EXPECT_NE(listing.find("\n  -token" + std::string(23, ' ') + "\"<sensitive>\"\n"),
              std::string::npos);
    EXPECT_EQ(listing.find("live-token"), std::string::npos);
  }
}

TEST_F(UsageListingTest, PadsByCharactersAndQuotesDefaults) {
  std::string accented;
  std::string tabbed;
  h_.cfg.Options().StringVar(&accented, "\xc3\xa9t\xc3\xa9", "\xc3\xa0", "Accented");
  h_.cfg.Options().StringVar(&tabbed, "tab", "a\tb", "Tabbed");
  h_.cfg.Usage(Listing::kPublic);
  const std::string listing = Output();
  // 10 characters in 13 bytes: padded with 20 blanks to 30 characters.
  EXPECT_NE(
      listing.find("\n  -\xc3\xa9t\xc3\xa9=\"\xc3\xa0\"" + std::string(20, ' ') + " Accented\n"),
      std::string::npos)
      << listing;
  EXPECT_NE(listing.find("\n  -\xc3\xa9t\xc3\xa9" + std::string(24, ' ') + " \"\xc3\xa0\"\n"),
            std::string::npos);
  EXPECT_NE(listing.find("\n  -tab=\"a\\tb\"" + std::string(17, ' ') + " Tabbed\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::config
