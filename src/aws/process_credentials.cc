#include "aws/process_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"

extern char** environ;

namespace qb::aws {

namespace {

using core::runtime::Task;
using nlohmann::json;

constexpr size_t kMaxErrorLine = 300;

// Closes the descriptors it holds when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// The error line is quoted in a message that goes to the log: control characters (a terminal
// escape, a carriage return that would hide the start of the line) become '?'.
std::string printable(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return s;
}

// Runs on a helper thread: nothing here touches the loop or state shared with it.
Result<ProcessOutcome> runBlocking(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& envp, ProcessLimits limits) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  Fd out_read, out_write;
  out_read.fd = out_pipe[0];
  out_write.fd = out_pipe[1];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  Fd err_read, err_write;
  err_read.fd = err_pipe[0];
  err_write.fd = err_pipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  // The agent blocks or ignores signals for its own handling; the helper starts as a shell
  // would start it, with none blocked and the usual ones at their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes char* const[] for C's sake; it does not write through them.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> vars;
  vars.reserve(envp.size() + 1);
  for (const std::string& v : envp) {
    vars.push_back(const_cast<char*>(v.c_str()));
  }
  vars.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(argv[0] + ": cannot start: " + std::strerror(rc));
  }
  out_write.reset();
  err_write.reset();

  ProcessOutcome outcome;
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno != EINTR) {
      break;
    }
    char buf[4096];
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? out_read : err_read).reset();
        continue;
      }
      if (i == 0) {
        outcome.out.append(buf, static_cast<size_t>(got));
      } else if (err.size() < kMaxErrorLine + 1) {
        err.append(buf, std::min(static_cast<size_t>(got), kMaxErrorLine + 1 - err.size()));
      }
    }
    if (outcome.out.size() > limits.max_output_bytes) {
      outcome.output_too_long = true;
      outcome.out.resize(limits.max_output_bytes);
      break;
    }
  }
  if (outcome.timed_out || outcome.output_too_long) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  err = err.substr(0, err.find('\n'));
  if (err.size() > kMaxErrorLine) {
    err.resize(kMaxErrorLine);
  }
  if (!err.empty() && err.back() == '\r') {
    err.pop_back();
  }
  outcome.first_error_line = printable(std::move(err));
  return outcome;
}

// The state a helper thread hands back to the loop: touched on the loop only.
struct Handoff {
  core::runtime::Event done;
  std::optional<Result<ProcessOutcome>> outcome;
};

}  // namespace

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i < line.size()) {
        word += line[i];
      }
      continue;
    }
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return Fail("unterminated ' quote");
      }
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\\\"$`").find(line[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += line[j];
      }
      if (j >= line.size()) {
        return Fail("unterminated \" quote");
      }
      i = j;
      continue;
    }
    word += c;
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  if (words.empty()) {
    return Fail("empty command");
  }
  return words;
}

Task<Result<ProcessOutcome>> RunProcess(std::vector<std::string> argv, ProcessLimits limits) {
  // The helper gets the environment the SDKs give it, except the agent's own QB_ settings:
  // they may hold the API token or a proxy password, which a credential helper has no use for.
  std::vector<std::string> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 3) != "QB_") {
      envp.emplace_back(*e);
    }
  }
  auto handoff = std::make_shared<Handoff>();
  // The helper thread holds only copies and the handoff; it posts the outcome to the loop and
  // ends, whether or not the task still waits.
  std::thread([argv = std::move(argv), envp = std::move(envp), limits, handoff]() mutable {
    Result<ProcessOutcome> outcome = runBlocking(argv, envp, limits);
    core::runtime::Loop::Default().Post(
        [handoff = std::move(handoff), outcome = std::move(outcome)]() mutable {
          handoff->outcome.emplace(std::move(outcome));
          handoff->done.Set();
        });
  }).detach();
  co_await handoff->done.Wait();
  co_return std::move(*handoff->outcome);
}

Result<Credentials> ParseProcessCredentials(std::string_view out, std::string_view who,
                                            std::chrono::system_clock::time_point now) {
  const std::string prefix = "aws: " + std::string(who) + ": ";
  json doc = json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return Fail(prefix + "its output is not a JSON object");
  }
  auto version = doc.find("Version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return Fail(prefix + "its output is not of Version 1");
  }
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("SessionToken");
  c.source = "credential_process";
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(prefix + "its output has no AccessKeyId or no SecretAccessKey");
  }
  if (std::string expiration = text("Expiration"); !expiration.empty()) {
    c.expiration = ParseIso8601(expiration);
    if (!c.expiration) {
      return Fail(prefix + "its Expiration is not a time");
    }
    if (*c.expiration <= now) {
      // The time is the helper's own text, which holds nothing secret; it is quoted so that
      // the operator can see the clock it went by.
      return Fail(prefix + "the credentials it gave expired at " + printable(expiration));
    }
  }
  return c;
}

Task<Result<Credentials>> CredentialProcess(std::string command, std::string profile,
                                            ProcessLimits limits) {
  // The command is never quoted: helpers take tokens and passwords as arguments.
  const std::string who = "credential_process of profile \"" + profile + "\"";
  Result<std::vector<std::string>> argv = SplitCommandLine(command);
  if (!argv) {
    co_return Fail(argv.error().Prefixed("aws: " + who + ": "));
  }
  Result<ProcessOutcome> ran = co_await RunProcess(std::move(*argv), limits);
  if (!ran) {
    co_return Fail(ran.error().Prefixed("aws: " + who + ": "));
  }
  auto with_stderr = [&](std::string message) {
    if (!ran->first_error_line.empty()) {
      message += ": " + ran->first_error_line;
    }
    return message;
  };
  if (ran->timed_out) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout).count();
    co_return Fail(with_stderr("aws: " + who + " did not finish within " + std::to_string(ms) +
                               " ms and was killed"),
                   ErrorKind::kTimeout);
  }
  if (ran->output_too_long) {
    co_return Fail("aws: " + who + " wrote more than " + std::to_string(limits.max_output_bytes) +
                   " bytes and was killed");
  }
  if (ran->signal != 0) {
    co_return Fail(
        with_stderr("aws: " + who + " was killed by signal " + std::to_string(ran->signal)));
  }
  if (ran->exit_status != 0) {
    co_return Fail(
        with_stderr("aws: " + who + " exited with status " + std::to_string(ran->exit_status)));
  }
  co_return ParseProcessCredentials(ran->out, who, std::chrono::system_clock::now());
}

}  // namespace qb::aws
