// What an API call costs the host: a check-in to the local stand-in API over HTTPS, on a kept
// connection and on a fresh one, directly and through each kind of proxy (tinyproxy for HTTP
// CONNECT, stunnel in front of it for an HTTPS proxy, microsocks for SOCKS5), all on loopback;
// and the client's own work per call (payload writing, gzip). Times are wall clock per call, so
// on loopback they are mostly the peers' and the kernel's share plus ours.
//
// Needs the built stand-in (QB_BINARY_DIR, else the build directory this binary sits in) and
// the peers installed by scripts/install-deps.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api-client/client.h"
#include "api-client/payloads.h"
#include "certs/certs.h"
#include "core/runtime/loop.h"
#include "net-setup/net_setup.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/peer.h"
#include "xnet/http.h"

namespace {

using qb::core::runtime::BlockOn;

// The peers, started once for the whole run.
struct Peers {
  qb::testing::TempDir dir;
  std::unique_ptr<qb::testing::ApiStandin> api;
  std::unique_ptr<qb::testing::Peer> tinyproxy;
  std::unique_ptr<qb::testing::Peer> stunnel;
  std::unique_ptr<qb::testing::Peer> microsocks;
};
Peers* peers = nullptr;

void startPeers() {
  peers = new Peers();
  auto& d = peers->dir;
  auto ca = qb::tools::certs::MakeCa("qb bench root");
  auto leaf = qb::tools::certs::MakeServerCert(ca, {"localhost"}, {"127.0.0.1"});
  std::ofstream(d / "ca.pem") << ca.cert_pem;
  std::ofstream(d / "cert.pem") << leaf.cert_pem;
  std::ofstream(d / "key.pem") << leaf.key_pem;
  ::setenv("SSL_CERT_FILE", (d / "ca.pem").c_str(), 1);
  qb::testing::ApiStandin::Options o;
  o.cert_file = d / "cert.pem";
  o.key_file = d / "key.pem";
  peers->api = std::make_unique<qb::testing::ApiStandin>(o);
  uint16_t api_port = peers->api->Port();
  peers->tinyproxy =
      std::make_unique<qb::testing::Peer>(d, "tinyproxy", [&d, api_port](uint16_t port) {
        std::ofstream(d / "tinyproxy.conf")
            << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << (d / "tp.log")
            << "\"\nPidFile \"" << (d / "tp.pid") << "\"\nAllow 127.0.0.1\n"
            << "BasicAuth qbuser qbpass\nConnectPort " << api_port << "\n";
        return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", d / "tinyproxy.conf"};
      });
  std::string tp = peers->tinyproxy->Addr();
  peers->stunnel = std::make_unique<qb::testing::Peer>(d, "stunnel", [&d, tp](uint16_t port) {
    std::ofstream(d / "stunnel.conf")
        << "foreground = yes\npid = " << (d / "st.pid") << "\n[p]\naccept = 127.0.0.1:" << port
        << "\nconnect = " << tp << "\ncert = " << (d / "cert.pem") << "\nkey = " << (d / "key.pem")
        << "\n";
    return std::vector<std::string>{"/usr/bin/stunnel4", d / "stunnel.conf"};
  });
  peers->microsocks = std::make_unique<qb::testing::Peer>(
      d, "microsocks", qb::testing::MicrosocksArgv("qbuser", "qbpass"));
}

std::string proxyUri(int route) {
  switch (route) {
    case 1:
      return "http://qbuser:qbpass@" + peers->tinyproxy->Addr();
    case 2:
      return "https://qbuser:qbpass@localhost:" + std::to_string(peers->stunnel->Port());
    case 3:
      return "socks5://qbuser:qbpass@" + peers->microsocks->Addr();
    default:
      return "";
  }
}

const char* const kRouteNames[] = {"direct", "http_proxy", "https_proxy", "socks5"};

// state.range(0): the route; state.range(1): 1 to open a fresh connection for every call.
void BM_CheckIn(benchmark::State& state) {
  int route = static_cast<int>(state.range(0));
  bool fresh = state.range(1) != 0;
  state.SetLabel(std::string(kRouteNames[route]) + (fresh ? ", new connection" : ", kept"));
  if (!qb::netsetup::NetSetup(proxyUri(route), qb::netsetup::CertRoots::kOperatingSystem,
                              qb::xnet::TlsVerify::kVerify)) {
    state.SkipWithError("NetSetup failed");
    return;
  }
  qb::api::SetBaseURI(peers->api->BaseUri() + "/api");
  qb::api::ClientRegistry registry;
  auto client = qb::api::NewClient("bench-token", registry);
  qb::api::AgentStatus status{4242, "1.8.283", 1700000000, "0123456789abcdef", 1700000060, {}};
  for (int i = 0; i < 8; ++i) {
    status.Tasks.push_back({"task" + std::to_string(i), "OK", "", qb::core::ts::Ts(1700000060)});
  }
  auto transport = qb::xnet::http::DefaultTransport();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      transport->CloseIdleConnections();
      state.ResumeTiming();
    }
    qb::api::CallResult r = BlockOn(client->Agents.CheckIn(42, "qb-docdb-query", status));
    if (!r.ok()) {
      state.SkipWithError(r.error->message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_CheckIn)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_MarshalEvent(benchmark::State& state) {
  qb::api::Event e;
  e.Start = 1700000000;
  e.UUID = "0b7e8f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Level = "info";
  e.Message = "qb-docdb-query version 1.8.283 started <pid 4242>";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::api::MarshalEvent(e));
  }
}
BENCHMARK(BM_MarshalEvent);

}  // namespace

int main(int argc, char** argv) {
  if (::getenv("QB_BINARY_DIR") == nullptr) {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("QB_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  startPeers();
  if (!peers->api->Up() || !peers->tinyproxy->Up() || !peers->stunnel->Up() ||
      !peers->microsocks->Up()) {
    std::fprintf(stderr, "a peer did not start: %s\n", peers->api->Output().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete peers;
  return 0;
}
