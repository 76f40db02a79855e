#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/ssm_client.h"
#include "support/child_process.h"

namespace qb::config::testing {

using TempDir = qb::testing::TempDir;

// A Parameter Store that answers from a script: each (path, token) request gets the answer
// scripted for it, or an empty page. Requests are logged for the test to inspect.
struct FakeParameterStore {
  using Answer = Result<std::optional<GetParametersByPathOutput>>;

  // Wrapped in an optional because a page is a list of optional entries; a test can put
  // std::nullopt in that list to script an absent one.
  static std::optional<SsmParameter> Param(std::string name, std::string value) {
    return SsmParameter{std::move(name), std::move(value)};
  }
  // With no token given, the page claims no successor. To script two pages, give the first a token
  // such as "t1" here and script the second under that same token.
  static Answer Page(std::vector<std::optional<SsmParameter>> parameters,
                     std::optional<std::string> next_token = std::nullopt) {
    return std::optional<GetParametersByPathOutput>(
        GetParametersByPathOutput{std::move(parameters), std::move(next_token)});
  }

  // The token is the empty string for the first request of a path. Scripting the same path and
  // token again replaces the earlier answer.
  void Script(const std::string& path, const std::string& token, Answer answer) {
    answers.insert_or_assign({path, token}, std::move(answer));
  }

  // The returned factory keeps a pointer to this store, and so does each client it makes, so the
  // store must stay in place and alive while either is in use. The count goes up per client made,
  // which lets a test prove that none was.
  SsmClientFactory Factory() {
    return [this]() -> Result<std::unique_ptr<SsmClient>> {
      ++clients_made;
      return std::unique_ptr<SsmClient>(std::make_unique<Client>(this));
    };
  }

  std::map<std::pair<std::string, std::string>, Answer> answers;
  std::vector<GetParametersByPathInput> requests;
  int clients_made = 0;

 private:
  class Client : public SsmClient {
   public:
    explicit Client(FakeParameterStore* store) : store_(store) {}
    Answer GetParametersByPath(const GetParametersByPathInput& in) override {
      // Logged before the lookup, so a request that nothing was scripted for still shows up in the
      // log.
      store_->requests.push_back(in);
      // An absent token and an empty one share a key, which is why first requests are scripted
      // under "".
      const auto it = store_->answers.find({in.path, in.next_token.value_or("")});
      if (it == store_->answers.end()) {
        return Page({});
      }
      // The scripted answer stays in the map, so repeating a request gives the same answer again.
      return it->second;
    }

   private:
    FakeParameterStore* store_;
  };
};

// A registry wired to test seams: an environment the test fills, a captured output and a
// recorded exit code in place of ending the process.
struct Harness {
  // The hooks read the members when they are called, not now. A test can therefore fill env or
  // script the store after construction, as long as it does so before Parse.
  Harness() {
    cfg.Name = "qb-test";
    cfg.Version = "1.2.3";
    cfg.BuildVersion = "# Built for tests";
    cfg.EnvPrefix = "QB";
    cfg.Synopsis = "A test agent.";
    cfg.Environ = [this] { return env; };
    cfg.Stdout = [this](std::string_view text) { out << text; };
    // Unlike a real exit, this returns to the caller, so the code after the exit call still runs
    // and a test can check what state it leaves.
    cfg.Exit = [this](int code) { exit_codes.push_back(code); };
    cfg.NewSsmClient = store.Factory();
  }
  // The hooks hold the address of this object; in a copy they would still read and write the
  // original's env, out and exit_codes.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Config cfg;
  std::vector<std::string> env;
  std::ostringstream out;
  std::vector<int> exit_codes;
  FakeParameterStore store;
};

// The agent's own options with their defaults, kinds and visibility, for listings that must
// match what the agent prints.
struct AgentOptions {
  // Registration stores the addresses of this object's members in cfg, so the object must not move
  // or die while cfg is used. Names, version and file list are set before Init, and options are
  // added to Options() after it.
  explicit AgentOptions(Config& cfg) {
    cfg.Name = "qb-docdb-query";
    cfg.Version = "1.8.283";
    cfg.Synopsis =
        "Quorbit's DocumentDB query agent.\n"
        "See --license for the terms governing your usage of this program.";
    cfg.ConfigFile = "/etc/quorbit/qb-docdb-query.conf,/etc/quorbit/global.conf";
    cfg.EnvPrefix = "QB";
    cfg.BuildVersion =
        "# Built Tue, 15 Dec 2026 14:00:00 +0000 with g++ 12 (static) at " + std::string(40, 'a');
    cfg.Init();
    // These names are hidden before the options that carry them are registered below, so hiding
    // goes by name and does not need the option to exist yet.
    cfg.Hide("license", "help-secret", "fetch-config", "profiling", "pid-dir", "override-os-certs",
             "skip-certs", "dry-run");
    OptionSet& o = cfg.Options();
    o.Uint64Var(&host_id, "host-id", 0, "Perform work related to this host ID");
    o.StringSliceVar(&aggr_uri, "aggr-uri",
                     {"/var/run/quorbit/qb-aggregator/ipc.gob", "127.0.0.1:8034"},
                     "The URI of the Quorbit qb-aggregator agent");
    o.BoolVar(&aggr_bin_proto, "aggr-bin-proto", true,
              "Use the binary protocol when sending to qb-aggregator");
    o.StringVar(&proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
    o.StringVar(&api_uri, "api-uri", "https://api.quorbit.example/api",
                "The URI of the Quorbit API");
    o.BoolVar(&override_os_certs, "override-os-certs", false,
              "Use embedded CA certificates instead of the ones supplied by the OS");
    o.BoolVar(&skip_certs, "skip-certs", false,
              "Make TLS accept any certificate presented by the server and any host name in "
              "that certificate");
    o.StringVar(&api_token, "api-token", "", "The token to use for API communications");
    o.BoolVar(&license, "license", false, "Print the usage terms of this program");
    o.StringVar(&log_dir, "log-dir", "/var/log/quorbit/",
                "Directory where this program will write its log (for --log-type=file)");
    o.StringVar(&log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
    // IntVar and Int64Var both write to int64_t storage, which is why the log level and the log
    // size share one member type.
    o.IntVar(&log_level, "log-level", 4, "Logging level (DISABLED, FATAL, ... DEBUG)");
    o.Int64Var(&log_max_size, "log-max-size", 50,
               "Max. size (in MB) for the log; zero to disable rotation");
    o.IntVar(&log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
    o.StringVar(&profiling, "profiling", "", "runtime profiler: <type>/<interval>, e.g. cpu/30s");
    o.BoolVar(&fetch_config, "fetch-config", true,
              "Fetch configuration from, and report it to, the API");
    o.StringVar(&lock_dir, "lock-dir", "/var/lock/quorbit",
                "Directory where this program will write its lock file");
    o.StringVar(&pid_dir, "pid-dir", "/var/run",
                "Directory where this program will write its PID file");
    o.BoolVar(&dry_run, "dry-run", false, "If enabled, writes to the API are muted");
    o.BoolVar(&help_secret, "help-secret", false, "Print all configuration options");
    cfg.MarkSensitive("api-token");
    cfg.MarkRedactedURL("proxy-uri");
  }

  // The initialisers only keep the members from being indeterminate. The defaults that listings
  // show are those passed at registration: 4 for log_level, for instance, not 0.
  uint64_t host_id = 0;
  StringSlice aggr_uri;
  bool aggr_bin_proto = false;
  std::string proxy_uri, api_uri;
  bool override_os_certs = false, skip_certs = false;
  std::string api_token;
  bool license = false;
  std::string log_dir, log_type;
  int64_t log_level = 0, log_max_size = 0, log_max_backups = 0;
  std::string profiling;
  bool fetch_config = false;
  std::string lock_dir, pid_dir;
  bool dry_run = false, help_secret = false;
};

}  // namespace qb::config::testing
