#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qb::testing {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal when killed by one
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Starts argv[0] with exactly the given environment ("NAME=value" entries), its standard output
// and error on out_fd and err_fd; returns its process id (-1 when fork failed). The one addition:
// TSAN_OPTIONS from this process's environment, unless env sets it.
pid_t StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int out_fd, int err_fd);

// Runs argv[0] with the given environment ("NAME=value" entries), collects its standard
// output and error, and kills it when it runs longer than the limit.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// The threads of this process now, from /proc/self/task.
int ThreadCount();

// The path of a binary built in this tree, such as "src/qb-docdb-query/qb-docdb-query".
std::string BuiltBinary(const std::string& relative);

}  // namespace qb::testing
