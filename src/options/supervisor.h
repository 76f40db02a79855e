#pragma once

namespace qb::options {

// True when the process runs as its supervisor's child: the supervisor says so with a non-empty
// __QB_SUPERVISOR in the child's environment (unset and empty both mean no). The first call logs
// the answer at DEBUG; later calls log nothing. Any thread.
bool IsSupervisorChild();

}  // namespace qb::options
