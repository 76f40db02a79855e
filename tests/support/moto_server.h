#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"
#include "support/child_process.h"

namespace qb::testing {

// The Parameter Store stand-in (moto in server mode) on a free loopback port, started by the test
// and stopped with the object. Start-up takes 1.5 s on an idle machine and several times that on
// a busy one, so Start waits up to 90 s for the server to answer.
class MotoServer {
 public:
  MotoServer() = default;
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  Status Start();
  // "http://127.0.0.1:<port>"
  const std::string& Endpoint() const { return endpoint_; }
  // Runs a Python seeding script with the endpoint as its first argument; returns its output.
  Result<std::string> Seed(const std::string& script, const std::string& extra_args = "");

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string endpoint_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

// The path of a file in the source tree, such as "tests/aws/moto_seed.py".
std::string SourcePath(const std::string& relative);

}  // namespace qb::testing
