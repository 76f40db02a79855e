#include "qb-docdb-query/config_init.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "api-client/client.h"
#include "common/exit_codes.h"
#include "common/fatal.h"
#include "core/runtime/loop.h"
#include "log/log.h"
#include "net-setup/net_setup.h"
#include "qb-docdb-query/identity.h"

namespace qb::agent {

namespace {

std::shared_ptr<api::Client>& apiClientSlot() {
  static auto* client = new std::shared_ptr<api::Client>();
  return *client;
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// log-max-size counts millions of bytes; an absurd value saturates rather than wrapping into a
// tiny or negative limit.
int64_t megabytes(int64_t mb) {
  int64_t bytes = 0;
  if (__builtin_mul_overflow(mb, int64_t{1'000'000}, &bytes)) {
    return mb < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

// The log destination chosen by log-type, then the level.
void useLogDestination(const config::Config& registry, const AgentOptions& opts) {
  if (opts.log_type == "file") {
    std::string path = opts.log_dir.empty()
                           ? registry.Name + ".log"
                           : log::logfile::JoinNormal(opts.log_dir, registry.Name + ".log");
    log::logfile::Options file{.MaxSize = megabytes(opts.log_max_size),
                               .MaxBackups = opts.log_max_backups,
                               .CaptureStderr = true,
                               .CaptureStdout = true};
    if (Status used = log::UseLogfile(path, file); !used) {
      log::Fatal(used.error().message());
    }
  } else if (opts.log_type == "syslog") {
    if (Status used = log::UseSyslog(registry.Name); !used) {
      log::Fatal(used.error().message());
    }
  } else if (opts.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + opts.log_type);
  }
  // Clamped here in 64 bits: narrowing first could turn a huge value into any level.
  log::SetLevel(static_cast<log::LogLevel>(
      std::clamp<int64_t>(opts.log_level, log::kDisabled, log::kSource)));
}

}  // namespace

void configInit(config::Config& registry, AgentOptions& opts) {
  registry.Init();
  RegisterAgentOptions(registry, opts);

  if (Status parsed = registry.Parse(); !parsed) {
    log::Fatal(parsed.error().message());
  }

  if (opts.help_secret) {
    registry.Usage(config::Listing::kWithHidden);
    registry.Exit(0);
    return;
  }
  if (opts.license) {
    writeStdout(LicenseText());
    writeStdout("\n");
    registry.Exit(0);
    return;
  }
  if (opts.api_token.empty()) {
    common::Fatalln(3, "api-token flag required.");
  }
  if (opts.host_id == 0) {
    log::Fatal("host-id flag required.");
  }
  // From here on the agent's own code runs on one thread: every task is a coroutine on the one
  // loop that the main thread runs, so there is nothing further to restrict.

  if (Status usable = api::CheckBaseURI(opts.api_uri); !usable) {
    log::Fatal("bad api-uri " + usable.error().message());
  }
  api::SetBaseURI(opts.api_uri);
  std::shared_ptr<api::Client> client = api::NewClient(opts.api_token);
  client->SetReadOnly(opts.dry_run);
  apiClientSlot() = client;

  if (Status set =
          netsetup::NetSetup(opts.proxy_uri,
                             opts.override_os_certs ? netsetup::CertRoots::kEmbedded
                                                    : netsetup::CertRoots::kOperatingSystem,
                             opts.skip_certs ? xnet::TlsVerify::kSkip : xnet::TlsVerify::kVerify);
      !set) {
    common::Fatalln(common::kExitBadProxy, "bad proxy:", set.error());
  }

  if (opts.fetch_config) {
    api::AgentsService::Config fetched =
        core::runtime::BlockOn(client->Agents.GetConfig(opts.host_id, registry.Name));
    if (!fetched.call.ok()) {
      common::Fatalln(common::kExitConfigFetch,
                      "failed to get config from the API:", *fetched.call.error);
    }
    registry.SetMultipleWithSource("api", fetched.values);
  }

  useLogDestination(registry, opts);

  // Until now unexpected answers were dropped unheard: the log had no destination yet.
  client->SetLog(api::LeveledLogger());
}

const std::shared_ptr<api::Client>& ApiClient() { return apiClientSlot(); }

}  // namespace qb::agent
