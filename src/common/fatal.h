#pragma once

#include <string_view>

#include "core/format/format.h"
#include "log/log.h"

namespace qb::common {

// Writes the FATAL line "[FATAL] pid[<pid>] <message>" (always with the pid, whatever the level)
// at the given place, unless the level is DISABLED.
void logFatal(log::SourcePlace place, std::string_view message);

namespace detail {
// A real thread that ends the process with code after 5 seconds, so a fatal exit happens on time
// even when the loop or the log write is stuck.
void startWatchdog(int code);
[[noreturn]] void fatalExit(int code, log::SourcePlace place, std::string_view message);
}  // namespace detail

// Ends the process with `code` after one FATAL line made from the operands as Println makes it.
// A watchdog thread ends the process after 5 seconds even if writing the line blocks.
//   common::Fatalln(3, "api-token flag required.");
template <class... A>
struct Fatalln {
  [[noreturn]] explicit Fatalln(int code, const A&... args,
                                log::SourcePlace place = log::SourcePlace::Here()) {
    detail::fatalExit(code, place, core::format::Sprintln(args...));
  }
};
template <class... A>
Fatalln(int, const A&...) -> Fatalln<A...>;

}  // namespace qb::common
