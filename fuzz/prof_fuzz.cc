// Feeds one input to the profiler's readers of the profiling option: the duration parser, whose
// result must read back unchanged from its short notation, and the option reader of Profile
// ("<type>/<interval>"), driven only with options it must refuse, since an accepted one starts
// profiling for good. Whether an option is refused is worked out here from the parts, and
// Profile must agree.
//
// Input layout: the whole input is the option; the text after its first "/" (else the whole
// input) is also given to the duration parser on its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "prof/duration.h"
#include "prof/prof.h"

namespace {

using qb::fuzz::check;

void fuzzDuration(std::string_view text) {
  auto d = qb::prof::ParseDuration(text);
  if (!d) {
    check(d.error().message().starts_with("duration \""));
    return;
  }
  const std::string written = qb::core::format::FormatDuration(*d);
  auto again = qb::prof::ParseDuration(written);
  check(again.has_value() && *again == *d);
}

bool knownType(std::string_view type) {
  return type == "cpu" || type == "heap" || type == "block" || type == "mutex" ||
         type == "goroutine" || type == "threadcreate";
}

void fuzzOption(std::string_view option) {
  const size_t slash = option.find('/');
  bool refused =
      slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos;
  if (!refused) {
    auto interval = qb::prof::ParseDuration(option.substr(slash + 1));
    // Under a second apart, profiles would be sent back to back.
    refused =
        !interval || *interval < std::chrono::seconds(1) || !knownType(option.substr(0, slash));
  }
  if (!refused) {
    return;
  }
  qb::Status status =
      qb::core::runtime::BlockOn(qb::prof::Profile(nullptr, 1, "fuzz", std::string(option)));
  check(!status.has_value() && status.error().message().starts_with("prof: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t slash = text.find('/');
  fuzzDuration(slash == std::string_view::npos ? text : text.substr(slash + 1));
  fuzzOption(text);
  return 0;
}
