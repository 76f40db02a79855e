#include <signal.h>

#include <string>
#include <vector>

#include "aws/ssm_client.h"
#include "config/config.h"
#include "core/runtime/loop.h"
#include "core/runtime/signals.h"
#include "qb-docdb-query/agent_options.h"
#include "qb-docdb-query/config_init.h"

int main(int argc, char** argv) {
  qb::config::Config& registry = qb::config::Registry();
  qb::agent::PresetIdentity(registry);
  registry.ProcessArgs.assign(argv + 1, argv + argc);
  registry.NewSsmClient = qb::aws::SsmFactory();
  qb::agent::configInit(registry, qb::agent::Options());

  // The main phase grows here step by step; until then the configured agent waits for a
  // termination signal and ends cleanly.
  qb::core::runtime::SignalWaiter signals({SIGHUP, SIGINT, SIGTERM});
  qb::core::runtime::BlockOn(signals.Next());
  return 0;
}
