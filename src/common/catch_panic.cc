#include "common/catch_panic.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "common/exit_codes.h"
#include "common/fatal.h"
#include "core/base/panic.h"

namespace qb::common {

namespace {

// One frame a line, as the C library names them (module, symbol when exported, offset, address):
// enough to resolve with addr2line against the unstripped build.
std::string stackText(std::span<void* const> frames) {
  std::string text = "stack:";
  if (frames.empty()) {
    return text;
  }
  text += '\n';
  char** names = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      text += '\n';
    }
    text += "  ";
    text += names != nullptr ? names[i] : "?";
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return text;
}

std::string stackHere() {
  std::array<void*, 48> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  return stackText({frames.data(), static_cast<size_t>(n > 0 ? n : 0)});
}

}  // namespace

void CatchPanic(log::SourcePlace place) {
  std::exception_ptr failure = std::current_exception();
  if (!failure) {
    return;
  }
  // Before anything that could itself hang (symbol lookup allocates; the heap may be the fault).
  detail::startWatchdog(kExitPanic);
  FailureText text = DescribeFailure(failure);
  logFatal(place, core::format::Sprintln("PANIC:", text.value, text.stack));
  log::LineWriter::exitProcess(kExitPanic);
}

FailureText DescribeFailure(std::exception_ptr failure) {
  FailureText text;
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Panic& p) {
    text.value = p.message();
    text.stack = stackText(p.Frames());
  } catch (const std::exception& e) {
    // Other exceptions carry no stack of their own; where they were caught is the next best.
    text.value = e.what();
    text.stack = stackHere();
  } catch (...) {
    text.value = "unknown failure";
    text.stack = stackHere();
  }
  return text;
}

}  // namespace qb::common
