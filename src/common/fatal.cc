/*
 * Ends the process on a fatal error: a timer thread starts first, then the line is written, then
 * the process exits, so a blocked write only delays the end.
 */
#include "common/fatal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/runtime/hooks.h"

namespace qb::common {

void logFatal(log::SourcePlace place, std::string_view message) {
  if (log::CurrentLevel() == log::kDisabled) {
    return;
  }
  log::Writer()->writeLine(place, core::format::Sprintf("[%s] pid[%d] %s", "FATAL",
                                                        static_cast<int64_t>(::getpid()), message));
}

namespace detail {

void startWatchdog(int code) {
  core::runtime::NoteThreadCreate();
  // Detached, so nothing has to join it; _exit skips exit handlers and static destructors, which
  // could hang too.
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ::_exit(code);
  }).detach();
}

void fatalExit(int code, log::SourcePlace place, std::string_view message) {
  startWatchdog(code);
  logFatal(place, message);
  log::LineWriter::exitProcess(code);
}

}  // namespace detail

}  // namespace qb::common
