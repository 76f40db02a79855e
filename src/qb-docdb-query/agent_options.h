#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace qb::agent {

// The agent's own option values. Each is bound to its option in the registry, so reading a field
// reads the option; the initial values are the defaults.
struct AgentOptions {
  uint64_t host_id = 0;
  config::StringSlice aggr_uri;
  bool aggr_bin_proto = true;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  bool license = false;
  std::string log_dir;
  std::string log_type;
  int64_t log_level = 4;
  int64_t log_max_size = 50;  // MB
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir;
  std::string pid_dir;
  bool dry_run = false;
  bool help_secret = false;
};

// The default of api-uri: the service's API endpoint.
inline constexpr const char* kDefaultApiUri = "https://api.quorbit.com/api";

// The process's one set of agent options.
AgentOptions& Options();

// Presets the registry's identity (name, version, synopsis, files, prefix, build version).
void PresetIdentity(config::Config& registry);

// Steps 2 and 3 of the configuration phase: hides the agent's hidden options, registers the
// twenty options in their order bound to opts, marks api-token sensitive and proxy-uri as a URL
// whose password listings must not show. The registry must have been initialised.
void RegisterAgentOptions(config::Config& registry, AgentOptions& opts);

}  // namespace qb::agent
