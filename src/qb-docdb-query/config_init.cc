#include "qb-docdb-query/config_init.h"

#include <unistd.h>

#include <cstdio>

#include "common/fatal.h"
#include "log/log.h"
#include "qb-docdb-query/identity.h"

namespace qb::agent {

namespace {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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
}

}  // namespace qb::agent
