#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qb::testing {

// A process a test starts and that runs until it ends or the test stops it: peers (rsyslogd) and
// agents racing for a lock. Its standard output and error go to files the test can read while it
// runs. The destructor kills and reaps a child that is still running, so no test leaves one behind.
class ChildProcess {
 public:
  // argv[0] is a path; env holds the "NAME=value" entries the child gets (see StartProcess).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out_path, const std::string& err_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit code (128 + signal when killed by one) once the child has ended within limit.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // True while the child has not ended (it is reaped when it has).
  bool Running();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A fresh directory under /tmp, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes content to the file at relative (its directories made as needed); returns its path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace qb::testing
