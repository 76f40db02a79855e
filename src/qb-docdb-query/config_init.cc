#include "qb-docdb-query/config_init.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/fatal.h"
#include "log/log.h"
#include "qb-docdb-query/identity.h"

namespace qb::agent {

namespace {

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
                           : (std::filesystem::path(opts.log_dir) / (registry.Name + ".log"))
                                 .lexically_normal()
                                 .string();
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

  useLogDestination(registry, opts);
}

}  // namespace qb::agent
