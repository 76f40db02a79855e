/*
 * Starts, polls, signals and reaps one child process, and provides the file and directory helpers
 * that go with it. Running() does the non-blocking reaping and stores the exit code; WaitExit,
 * Signal and the destructor all go through it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/wait.h"

namespace qb::testing {

namespace {

// A child killed by SIGKILL (9) gives 137.
int statusToCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& out_path,
                           const std::string& err_path) {
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = StartProcess(argv, env, out, err);
  ::close(out);
  ::close(err);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Running() {
  // Once reaped, the pid may belong to another process, so a stored exit code ends all further
  // waiting and signalling.
  if (pid_ <= 0 || exit_code_) {
    return false;
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = statusToCode(status);
    return false;
  }
  // waitpid gives 0 while the child runs; an error (-1) counts as not running and leaves no exit
  // code.
  return r == 0;
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  // The result can be ignored: exit_code_ stays empty if the limit passes first.
  WaitFor([this] { return !Running(); }, limit);
  return exit_code_;
}

void ChildProcess::Signal(int sig) {
  if (Running()) {
    ::kill(pid_, sig);
  }
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/qb-test-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  path_ = made != nullptr ? made : "";
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qb::testing
