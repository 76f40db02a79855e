// The agent's start-up against the stand-in API: the network set-up (exit 4 on a proxy setting
// it cannot use), the configuration fetch over TLS (exit 7 when it fails) with the system's roots
// found on each distribution's layout, and the fetched values applied below every other source.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certs/certs.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"
#include "xnet/roots.h"
#include "xnet/system_roots.h"
#include "xnet/test_server.h"

namespace qb {
namespace {

using std::chrono::seconds;
using testing::ApiStandin;
using testing::RecordedHeader;

class AgentApiTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "empty.conf") << "{}"; }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"),
                                  "--config-file=" + (dir_ / "empty.conf"),
                                  "--api-token=tok-secret-1",
                                  "--host-id=42",
                                  "--log-type=stderr",
                                  "--lock-dir=" + (dir_ / "locks")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // The message of the single FATAL line a failed start-up leaves, without its header.
  static std::string fatalMessage(const std::string& err) {
    std::smatch m;
    if (std::regex_match(
            err, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (.*)\n)"))) {
      return m[1];
    }
    return "(not one FATAL line) " + err;
  }

  testing::ProcessResult run(std::vector<std::string> more, std::vector<std::string> env = {}) {
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "TZ=UTC"});
    return testing::RunProcess(args(std::move(more)), env, seconds(30));
  }

  // True once the agent catches SIGTERM and sits idle in its event loop: configured, past the
  // lock, waiting for its end. False when it ended first or did not get there within 20 s.
  static bool settled(testing::ChildProcess& agent) {
    std::string proc = "/proc/" + std::to_string(agent.Pid());
    return testing::WaitFor(
               [&] {
                 if (!agent.Running()) {
                   return true;
                 }
                 std::string status = testing::ReadWholeFile(proc + "/status");
                 std::smatch caught;
                 if (!std::regex_search(status, caught, std::regex("SigCgt:\\s*([0-9a-f]+)")) ||
                     (std::stoull(caught[1], nullptr, 16) & (1ull << (SIGTERM - 1))) == 0) {
                   return false;
                 }
                 std::string call = testing::ReadWholeFile(proc + "/syscall");
                 // epoll_wait, epoll_pwait, epoll_pwait2 on x86-64.
                 return call.starts_with("232 ") || call.starts_with("281 ") ||
                        call.starts_with("441 ");
               },
               seconds(20)) &&
           agent.Running();
  }

  // Runs the agent (dry run, log file) against the stand-in until the log file appears in the
  // api-logs directory the fetched configuration names, which shows that configuration in force;
  // then it must end cleanly on SIGTERM.
  void runsWithTheFetchedLogDir(const ApiStandin& standin) {
    testing::ChildProcess agent(args({"--api-uri=" + standin.BaseUri() + "/api",
                                      "--skip-certs=true", "--dry-run=true", "--log-type=file"}),
                                {"PATH=/usr/bin:/bin", "TZ=UTC"}, dir_ / "agent.out",
                                dir_ / "agent.err");
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return !agent.Running() || std::filesystem::exists(dir_ / "api-logs/qb-docdb-query.log");
        },
        seconds(20)));
    ASSERT_TRUE(settled(agent)) << testing::ReadWholeFile(dir_ / "agent.err");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(seconds(10)), 0);
  }

  testing::TempDir dir_;
};

TEST_F(AgentApiTest, AProxySettingItCannotUseEndsWithCodeFour) {
  struct Case {
    std::string proxy;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"ftp://proxy:21", "bad proxy: unknown scheme ftp"},
      {"socks5://proxy:0", "bad proxy: proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", "bad proxy: proxy: invalid port in proxy:65536"},
      {"socks5://u:pw@proxy:x",
       "bad proxy: parse \"socks5://secret@proxy:x\": invalid port \":x\" after host"},
      {"proxy:3128", "bad proxy: unknown scheme proxy"},
      {"http://u:hunter2@pro xy:3128",
       "bad proxy: parse \"http://secret@pro xy:3128\": invalid character \" \" in host name"},
      {"http://quser:hunter2/Xv77@127.0.0.1:3128",
       "bad proxy: parse \"http://secret@127.0.0.1:3128\": userinfo holding an unescaped \"/\", "
       "\"?\" or \"#\" (write them as %2F, %3F and %23)"},
      {"http://quser:hunter2#Xv77@127.0.0.1:3128",
       "bad proxy: parse \"http://secret@127.0.0.1:3128\": userinfo holding an unescaped \"/\", "
       "\"?\" or \"#\" (write them as %2F, %3F and %23)"},
      // No host would send the proxy credentials to the local host.
      {"http://user:hunter2@", "bad proxy: no host in proxy URL \"http://user:secret@\""},
      {"socks5://u:hunter2@:1080", "bad proxy: proxy: invalid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    testing::ProcessResult r = run({"--proxy-uri=" + c.proxy, "--fetch-config=false"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(fatalMessage(r.err), c.fatal);
    // The password of a proxy URL never reaches the log.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
    EXPECT_EQ(r.err.find("Xv77"), std::string::npos);
  }
}

TEST_F(AgentApiTest, FetchesItsConfigurationAndAppliesItBelowEveryOtherSource) {
  std::filesystem::create_directory(dir_ / "api-logs");
  ApiStandin::Options options;
  options.config = R"({"log-dir": ")" + (dir_ / "api-logs") +
                   R"(", "log-type": "syslog", "no-such-option": "x"})";
  ApiStandin standin(options);
  ASSERT_TRUE(standin.Up()) << standin.Output();

  // log-type comes from the command line and wins over the API's; log-dir comes from the API
  // alone. dry-run mutes writes, not this read.
  runsWithTheFetchedLogDir(standin);

  std::vector<nlohmann::json> requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/api/v2/hosts/42/agents/qb-docdb-query/config");
  EXPECT_EQ(requests[0]["body"], "{}");
  EXPECT_EQ(RecordedHeader(requests[0], "Authorization"), "Bearer tok-secret-1");
  EXPECT_EQ(RecordedHeader(requests[0], "Content-Encoding"), "gzip");
}

// Many servers and load balancers end an answer whose body runs to the end of the connection by
// closing TCP without TLS close_notify. The agent takes such a configuration and goes on.
TEST_F(AgentApiTest, TakesAConfigurationThatEndsWithTheConnection) {
  std::filesystem::create_directory(dir_ / "api-logs");
  ApiStandin standin(ApiStandin::Options{
      R"([{"path": "/v2/hosts/42/agents/qb-docdb-query/config", "until_close": true,
           "body_json": {"log-dir": ")" +
          (dir_ / "api-logs") + R"("}}])",
      "", false, "", ""});
  ASSERT_TRUE(standin.Up()) << standin.Output();
  runsWithTheFetchedLogDir(standin);
}

TEST_F(AgentApiTest, AFailedConfigurationFetchEndsWithCodeSeven) {
  ApiStandin standin(ApiStandin::Options{
      R"([{"path": "/v2/hosts/42/agents/qb-docdb-query/config", "status": 503,
           "body": "down", "times": 1},
          {"path": "/v2/hosts/43/agents/qb-docdb-query/config", "body_json": {"a": 1}}])",
      "", false, "", ""});
  ASSERT_TRUE(standin.Up()) << standin.Output();
  const std::string api = "--api-uri=" + standin.BaseUri() + "/api";
  const std::string config_url =
      standin.BaseUri() + "/api/v2/hosts/42/agents/qb-docdb-query/config";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string fatal;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"error status",
       {api, "--skip-certs=true"},
       {},
       R"(failed to get config from the API: HTTP Status Code: 503 Service Unavailable \[sending \d+ bytes\])"},
      {"self-signed certificate without skip-certs",
       {api},
       {},
       "failed to get config from the API: GET " + config_url +
           ": tls: failed to verify certificate for localhost: self-signed certificate"},
      {"the system's roots replaced by the embedded ones",
       {api, "--override-os-certs=true"},
       {"SSL_CERT_FILE=" + standin.CertFile()},
       "failed to get config from the API: GET " + config_url +
           ": tls: failed to verify certificate for localhost: self-signed certificate"},
      {"not a map of texts",
       {api, "--skip-certs=true", "--host-id=43"},
       {},
       R"(failed to get config from the API: json: member "a" is a number, not a string)"},
      {"nobody listening",
       {"--api-uri=https://127.0.0.1:1/api"},
       {},
       "failed to get config from the API: GET https://127.0.0.1:1/api/v2/hosts/42/agents/"
       "qb-docdb-query/config: dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult r = run(c.args, c.env);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_TRUE(std::regex_match(fatalMessage(r.err), std::regex(c.fatal))) << r.err;
    EXPECT_EQ(r.err.find("tok-secret-1"), std::string::npos);
  }

  // The operating system's store (stood in for by SSL_CERT_FILE) trusts the stand-in; with the
  // embedded roots in its place, skip-certs still lets it through.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{},
        std::vector<std::string>{"--override-os-certs=true", "--skip-certs=true"}}) {
    SCOPED_TRACE(extra.empty() ? "system roots" : "embedded roots, skip-certs");
    std::vector<std::string> more = {api};
    more.insert(more.end(), extra.begin(), extra.end());
    size_t before = standin.Requests().size();
    testing::ChildProcess agent(
        args(more), {"PATH=/usr/bin:/bin", "TZ=UTC", "SSL_CERT_FILE=" + standin.CertFile()},
        dir_ / "ok.out", dir_ / "ok.err");
    // Idle once the answer came: it waits for its end with the configuration in force.
    ASSERT_TRUE(testing::WaitFor(
        [&] { return !agent.Running() || standin.Requests().size() > before; }, seconds(20)));
    EXPECT_TRUE(settled(agent)) << testing::ReadWholeFile(dir_ / "ok.err");
    // The configuration fetch comes first; the check-ins and events of the main phase follow.
    std::vector<nlohmann::json> seen = standin.Requests();
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before]["target"], "/api/v2/hosts/42/agents/qb-docdb-query/config");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(seconds(10)), 0);
  }
}

// Run before the agent in a mount namespace of its own (unshare -m, private propagation): /etc
// and /usr/lib become copy-on-write overlays whose changes live in a tmpfs and end with the
// namespace, every directory where a distribution keeps its roots is removed there, and the
// layout staged in $2 is copied in its stead. The host's own files are never touched.
constexpr const char* kInLayout = R"(set -eu
work=$1 layout=$2
shift 2
mount --make-rprivate /
mount -t tmpfs qb-roots "$work"
for top in etc usr/lib; do
  name=$(echo "$top" | tr / -)
  mkdir "$work/$name.upper" "$work/$name.work"
  mount -t overlay qb-roots \
    -o "lowerdir=/$top,upperdir=$work/$name.upper,workdir=$work/$name.work" "/$top"
  rm -rf "/$top/ssl" "/$top/pki"
  if [ -d "$layout/$top" ]; then cp -RP "$layout/$top/." "/$top/"; fi
done
exec "$@"
)";

// The agent reaches the stand-in API with certificate checks on, on each layout the system's
// roots come in, the CA that signed the stand-in's certificate in that layout only; with no roots
// anywhere it names the places it looked at.
TEST_F(AgentApiTest, FindsTheSystemsRootsOnEveryCommonLayout) {
  // Every place the agent looks lies in what the namespace clears, so each case holds its own
  // layout and nothing else.
  for (const xnet::RootPlace& place : xnet::SystemRootPlaces()) {
    for (const std::string& path : {place.bundle, place.hashed_dir}) {
      EXPECT_TRUE(path.starts_with("/etc/ssl/") || path.starts_with("/etc/pki/") ||
                  path.starts_with("/usr/lib/ssl/"))
          << path;
    }
  }
  const tools::certs::Identity ca = tools::certs::MakeCa("qb layout root");
  const tools::certs::Identity server = tools::certs::MakeServerCert(ca, {}, {"127.0.0.1"});
  const std::string bundle = std::string(xnet::EmbeddedRoots()) + ca.cert_pem;
  std::string hashed;
  {
    BIO* bio = BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    hashed = name;
  }
  ApiStandin::Options options;
  options.cert_file = dir_.Write("server.pem", server.cert_pem);
  options.key_file = dir_.Write("server.key", server.key_pem);
  ApiStandin standin(options);
  ASSERT_TRUE(standin.Up()) << standin.Output();
  const std::string api = "https://127.0.0.1:" + std::to_string(standin.Port()) + "/api";
  const std::string script = dir_.Write("in-layout.sh", kInLayout);

  struct Entry {
    std::string path;
    std::string content;  // the file's text, or where the link points
    bool link = false;
  };
  struct Case {
    std::string name;
    std::vector<Entry> layout;
  };
  const std::vector<Case> cases = {
      {"Debian, Ubuntu",
       {{"/etc/ssl/certs/ca-certificates.crt", bundle},
        {"/usr/lib/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt", true},
        {"/usr/lib/ssl/certs", "/etc/ssl/certs", true}}},
      {"Debian, Ubuntu without the openssl package",
       {{"/etc/ssl/certs/ca-certificates.crt", bundle}}},
      {"RHEL, CentOS, Fedora, Amazon Linux", {{"/etc/pki/tls/certs/ca-bundle.crt", bundle}}},
      {"RHEL's extracted bundle alone",
       {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", bundle}}},
      {"SUSE", {{"/etc/ssl/ca-bundle.pem", bundle}}},
      {"Alpine", {{"/etc/ssl/cert.pem", bundle}}},
      {"the CA in the hashed directory beside the bundle",
       {{"/etc/ssl/ca-bundle.pem", std::string(xnet::EmbeddedRoots())},
        {"/etc/ssl/certs/" + hashed, ca.cert_pem}}},
      {"no roots anywhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir layout;
    testing::TempDir work;
    for (const Entry& e : c.layout) {
      std::filesystem::path at = layout.Path() + e.path;
      std::filesystem::create_directories(at.parent_path());
      if (e.link) {
        std::filesystem::create_symlink(e.content, at);
      } else {
        layout.Write(e.path.substr(1), e.content);
      }
    }
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                     "--"};
    argv.insert(argv.end(), {"/bin/sh", script, work.Path(), layout.Path()});
    std::vector<std::string> agent = args({"--api-uri=" + api});
    argv.insert(argv.end(), agent.begin(), agent.end());
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};

    if (c.layout.empty()) {
      testing::ProcessResult r = testing::RunProcess(argv, env, seconds(30));
      EXPECT_EQ(r.exit_code, 7) << r.err;
      EXPECT_EQ(fatalMessage(r.err),
                "failed to get config from the API: GET " + api +
                    "/v2/hosts/42/agents/qb-docdb-query/config: tls: no trusted roots on this "
                    "host: no certificate in /usr/lib/ssl/cert.pem, "
                    "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, "
                    "/etc/ssl/cert.pem, and none in the hashed directories /usr/lib/ssl/certs, "
                    "/etc/ssl/certs, /etc/pki/tls/certs, "
                    "/etc/pki/ca-trust/extracted/pem/directory-hash; install the CA "
                    "certificates package or name a bundle in SSL_CERT_FILE");
      continue;
    }
    size_t before = standin.Requests().size();
    testing::ChildProcess run(argv, env, dir_ / "layout.out", dir_ / "layout.err");
    // The stand-in records a request only once the handshake is done: the agent checked the
    // chain against the layout's roots and the name against the certificate.
    // Each layout reports on its own: a failed one does not hide the next.
    if (!testing::WaitFor([&] { return !run.Running() || standin.Requests().size() > before; },
                          seconds(20)) ||
        !settled(run)) {
      ADD_FAILURE() << "the agent did not settle: " << testing::ReadWholeFile(dir_ / "layout.err")
                    << "\nthe stand-in said: " << standin.Output();
      continue;
    }
    std::vector<nlohmann::json> seen = standin.Requests();
    EXPECT_EQ(seen.at(before)["target"], "/api/v2/hosts/42/agents/qb-docdb-query/config");
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(seconds(10)), 0) << testing::ReadWholeFile(dir_ / "layout.err");
  }
}

// The API host is read to the end of the authority, whatever it begins with: a name such as
// 127.0.0.1.example.invalid is asked for by that name and port, not taken for 127.0.0.1:443 with
// the rest of the name in the path. A recording HTTP proxy shows where the agent means to go, so
// no name needs to resolve.
TEST_F(AgentApiTest, AnApiHostThatBeginsWithADottedQuadIsReachedByItsWholeName) {
  xnet::testing::TestServer proxy([](xnet::testing::ServerConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  struct Case {
    std::string api;
    std::string connect;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1.example.invalid:18488/api", "127.0.0.1.example.invalid:18488"},
      {"https://10.0.0.1.nip.io/api", "10.0.0.1.nip.io:443"},
      {"https://u:pw@0x7f.example:/api", "0x7f.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    size_t before = proxy.Requests().size();
    testing::ProcessResult r =
        run({"--api-uri=" + c.api, "--proxy-uri=http://" + proxy.Address(), "--skip-certs"});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    std::vector<std::string> seen = proxy.Requests();
    ASSERT_EQ(seen.size(), before + 1) << r.err;
    EXPECT_TRUE(seen.back().starts_with("CONNECT " + c.connect + " HTTP/1.1\r\n")) << seen.back();
    EXPECT_EQ(seen.back().find("tok-secret-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb
