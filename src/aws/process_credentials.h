#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.h"
#include "core/base/result.h"
#include "core/runtime/task.h"

namespace qb::aws {

// Splits a credential_process command into its words as a POSIX shell splits them (blanks
// separate; '...' keeps its text; "..." keeps its text except for \\, \", \$ and \`; a
// backslash outside quotes keeps the next character) and expands nothing: no variables, no
// globs, no pipes or redirections. Fails on an unterminated quote or an empty command.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

struct ProcessLimits {
  // From the start to the exit; the process is killed when it passes.
  std::chrono::nanoseconds timeout = std::chrono::minutes(1);
  // Of standard output; a process that writes more is killed.
  size_t max_output_bytes = 64 << 10;
};

// What a finished (or killed) process left behind.
struct ProcessOutcome {
  int exit_status = -1;  // the exit status, or -1 when it ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;
  bool output_too_long = false;
  std::string out;               // standard output, at most max_output_bytes
  std::string first_error_line;  // the first line of standard error, at most 300 bytes
};

// Runs argv (argv[0] looked up in PATH) with the process's environment less the agent's QB_
// variables, standard input from
// /dev/null, standard output and error captured. The process runs on a helper thread that waits
// for it, so the loop goes on meanwhile; the task resumes on the loop with the outcome. Fails
// only when the process cannot be started.
core::runtime::Task<Result<ProcessOutcome>> RunProcess(std::vector<std::string> argv,
                                                       ProcessLimits limits);

// Reads the answer of a credential helper: a JSON object with Version 1, AccessKeyId,
// SecretAccessKey, optional SessionToken and Expiration (ISO 8601). Answers that expired by now
// are refused. Errors start with who (`credential_process of profile "dev"`) and never hold
// the secret key or the session token.
Result<Credentials> ParseProcessCredentials(std::string_view out, std::string_view who,
                                            std::chrono::system_clock::time_point now);

// The credential_process source: splits command, runs it within limits and reads its answer.
// A failed run reads `aws: credential_process of profile "<profile>" exited with status 3:
// <first line of its standard error>`.
core::runtime::Task<Result<Credentials>> CredentialProcess(std::string command, std::string profile,
                                                           ProcessLimits limits);

}  // namespace qb::aws
