
#include <malloc.h>

#include <string>
#include <vector>

#include "aws/ssm_client.h"
#include "common/catch_panic.h"
#include "common/exit_codes.h"
#include "config/config.h"
#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "log/log.h"
#include "options/supervisor.h"
#include "qb-docdb-query/agent_options.h"
#include "qb-docdb-query/config_init.h"
#include "qb-docdb-query/main_phase.h"
#include "sys/locking/locking.h"

// The main task: its unexpected failures end the process with code 125 through CatchPanic.
int main(int argc, char** argv) try {
  // Blocks of 16 KiB or more (TLS records, a connection's buffers, a profile being written) get
  // mappings of their own, given back to the kernel when freed, rather than heap pages that stay
  // resident after the one check-in or start-up step that needed them.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024);
  qb::config::Config& registry = qb::config::Registry();
  qb::agent::PresetIdentity(registry);
  registry.ProcessArgs.assign(argv + 1, argv + argc);
  registry.NewSsmClient = qb::aws::SsmFactory();
  registry.ListingSwitches = {"help-secret", "license"};
  registry.Warn = [](const std::string& text) { qb::log::Warnf("%s", text); };
  qb::agent::configInit(registry, qb::agent::Options());
  const qb::agent::AgentOptions& opts = qb::agent::Options();

  // Keeping a supervisor's child single is the supervisor's job; an agent started any other way
  // takes the lock itself.
  if (!qb::options::IsSupervisorChild()) {
    std::string name = qb::core::format::Sprintf("%s_%d", registry.Name, opts.host_id);
    if (!qb::sys::locking::LockProcess(opts.lock_dir, name)) {
      // With log-type file, standard error already leads into the log file.
      qb::log::StderrSink().WriteLine("another instance appears to be running\n");
      qb::log::LineWriter::exitProcess(qb::common::kExitLocked);
    }
  }

  // The main phase never returns: termination handling or a fatal exit ends the process. Its
  // unexpected failures come back out of BlockOn and reach CatchPanic below.
  qb::core::runtime::BlockOn(qb::agent::MainPhase(&registry, &opts));
  return 0;
} catch (...) {
  qb::common::CatchPanic();
}
