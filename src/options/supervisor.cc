/*
 * Answers from the environment afresh on each call; only the logging flag is kept between calls.
 */
#include "options/supervisor.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace qb::options {

bool IsSupervisorChild() {
  const char* value = std::getenv("__QB_SUPERVISOR");
  bool child = value != nullptr && value[0] != '\0';
  static std::once_flag logged;
  // Concurrent first callers wait here until one has logged.
  std::call_once(logged, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

}  // namespace qb::options
