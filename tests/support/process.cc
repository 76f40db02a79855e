/*
 * Starts child programs for tests and gathers what they print. RunProcess makes a pipe for each
 * output stream and passes the write ends to StartProcess, which forks and executes the program.
 * It then drains both pipes in one poll loop until both reach end of file or the deadline passes,
 * and last reaps the child for its exit code. StartProcess itself does not wait, so a direct
 * caller has to reap the child.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qb::testing {

pid_t StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int out_fd, int err_fd) {
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> args;
  // Owns the strings added to the environment, since envp holds bare pointers that must stay valid
  // until execve.
  std::vector<std::string> inherited;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  // A child built in the same sanitizer build keeps the options the test run gives (stop at the
  // first report, the suppressions), so that a race in the agent fails the test that ran it.
  for (const char* name : {"TSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    // The "=" is part of the prefix, so a longer variable name that merely begins the same does
    // not count as given.
    const bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.compare(0, prefix.size(), prefix) == 0;
    });
    if (const char* value = std::getenv(name); value != nullptr && !given) {
      inherited.push_back(prefix + value);
    }
  }
  // Pointers are taken only once inherited is complete: growth could move the strings and leave
  // earlier pointers dangling.
  for (std::string& e : inherited) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // If execve returns, it has failed, and the child leaves with status 127. _exit skips the exit
  // handlers and buffered output copied from the parent.
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  // The parent closes its write ends right after this, because a read reports end of file only
  // when no write end is open.
  pid_t pid = StartProcess(argv, env, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again with the time left computed afresh, so signals cannot
    // extend the limit.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left to read may report POLLHUP alone; the read then returns 0
      // and retires it.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips entries with a negative descriptor, so the other pipe can go on alone.
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed at the limit by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

std::string BuiltBinary(const std::string& relative) {
  const char* dir = std::getenv("QB_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; each remaining entry is one thread and adds 1.
    n += e->d_name[0] != '.';
  }
  closedir(d);
  return n;
}

}  // namespace qb::testing
