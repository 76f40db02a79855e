#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process.h"

namespace qb::testing {

// Runs `go tool pprof` with args, offline: its home, caches and settings live in a directory of
// its own, and it may neither fetch a toolchain nor reach a module proxy.
class Pprof {
 public:
  ProcessResult Run(const std::vector<std::string>& args) const;

 private:
  TempDir home_;
};

// Standard Base64 back to bytes (the form profile uploads travel in); "" on bad input.
std::string DecodeBase64(const std::string& text);

}  // namespace qb::testing
