/*
 * Supplies the agent's identity and options to the configuration registry. At start-up main
 * presets the identity, then configInit initialises the registry, calls RegisterAgentOptions and
 * only after that parses, so the parsed values land in the one AgentOptions object that Options
 * returns. Each option is bound by a pointer to its field, which means the object must outlive the
 * registry's use of it. Checks on the values, such as a missing token or an unknown log type, are
 * left to configInit.
 */
#include "qb-docdb-query/agent_options.h"

#include "core/format/format.h"
#include "log/log.h"
#include "qb-docdb-query/identity.h"

namespace qb::agent {

AgentOptions& Options() {
  // Allocated once and never deleted, so no destructor runs at exit and the pointers bound to its
  // fields stay valid.
  static auto* opts = new AgentOptions();
  return *opts;
}

void PresetIdentity(config::Config& registry) {
  registry.Name = std::string(kName);
  registry.Version = std::string(kVersion);
  registry.Synopsis = std::string(kSynopsis);
  registry.ConfigFile = std::string(kConfigFile);
  registry.EnvPrefix = std::string(kEnvPrefix);
  registry.BuildVersion = kBuildVersion;
}

void RegisterAgentOptions(config::Config& registry, AgentOptions& opts) {
  registry.Hide("license", "help-secret", "fetch-config", "profiling", "pid-dir",
                "override-os-certs", "skip-certs", "dry-run");

  config::OptionSet& set = registry.Options();
  // Zero doubles as unset: configInit ends the process when host_id is still 0 after parsing.
  set.Uint64Var(&opts.host_id, "host-id", 0, "Perform work related to this host ID");
  set.StringSliceVar(
      &opts.aggr_uri, "aggr-uri",
      config::StringSlice{"/var/run/quorbit/qb-aggregator/ipc.gob", "127.0.0.1:8034"},
      "The URI of the Quorbit qb-aggregator agent");
  set.BoolVar(&opts.aggr_bin_proto, "aggr-bin-proto", true,
              "Use the binary protocol when sending to qb-aggregator");
  set.StringVar(&opts.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  set.StringVar(&opts.api_uri, "api-uri", kDefaultApiUri, "The URI of the Quorbit API");
  set.BoolVar(&opts.override_os_certs, "override-os-certs", false,
              "Use embedded CA certificates instead of the ones supplied by the OS");
  set.BoolVar(&opts.skip_certs, "skip-certs", false,
              "Make TLS accept any certificate presented by the server and any host name in that "
              "certificate");
  set.StringVar(&opts.api_token, "api-token", "", "The token to use for API communications");
  set.BoolVar(&opts.license, "license", false, "Print the usage terms of this program");
  set.StringVar(&opts.log_dir, "log-dir", "/var/log/quorbit/",
                "Directory where this program will write its log (for --log-type=file)");
  set.StringVar(&opts.log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  // No range is given here; configInit clamps the value between kDisabled and kSource before it
  // sets the level.
  set.IntVar(&opts.log_level, "log-level", log::kInfo,
             core::format::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::kDisabled),
                                   log::LevelName(log::kFatal), log::LevelName(log::kDebug)));
  // For a file log, configInit multiplies this by 1,000,000, so 50 becomes a limit of 50,000,000
  // bytes.
  set.Int64Var(&opts.log_max_size, "log-max-size", 50,
               "Max. size (in MB) for the log; zero to disable rotation");
  set.IntVar(&opts.log_max_backups, "log-max-backups", 5,
             "Max. number of logs to keep (0=infinite)");
  set.StringVar(&opts.profiling, "profiling", "", "Self-profiler: <type>/<interval>, e.g. cpu/30s");
  set.BoolVar(&opts.fetch_config, "fetch-config", true,
              "Fetch configuration from, and report it to, the API");
  set.StringVar(&opts.lock_dir, "lock-dir", "/var/lock/quorbit",
                "Directory where this program will write its lock file");
  set.StringVar(&opts.pid_dir, "pid-dir", "/var/run",
                "Directory where this program will write its PID file");
  set.BoolVar(&opts.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  // Like license, this is acted on straight after parsing, before the api-token and host-id
  // checks, so it works without either.
  set.BoolVar(&opts.help_secret, "help-secret", false, "Print all configuration options");

  registry.MarkSensitive("api-token");
  // api-uri takes no credentials, but an operator may have written some into it all the same.
  registry.MarkRedactedURL("proxy-uri", "api-uri");
}

}  // namespace qb::agent
