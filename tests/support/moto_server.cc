/*
 * Runs moto's server mode as a child process and seeds it with Python scripts. Start picks a port,
 * builds the endpoint from it and polls over HTTP until the server answers; Seed then passes that
 * endpoint to a script, so it needs a successful Start first. Both look up the interpreter and
 * pass on the same small set of environment variables.
 */
#include "support/moto_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/process.h"
#include "support/wait.h"

namespace qb::testing {

using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose a free port, which getsockname writes back into addr.
// The socket is closed before returning, so another process can take the port before the caller
// binds it.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("QB_SOURCE_DIR");
  // Without QB_SOURCE_DIR the path is relative to the working directory.
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

namespace {

std::vector<std::string> inheritedEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "PYENV_ROOT", "PYENV_VERSION", "LANG"}) {
    // Unset variables are left out rather than passed as empty.
    if (const char* v = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  return env;
}

std::string findPython() {
  // The machine's own python3 (the one with moto) comes first on PATH, not /usr/bin/python3.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "command -v python3"}, inheritedEnv(), 10s);
  // Keeps the first line; with no newline, find gives npos and substr keeps everything.
  std::string path = r.out.substr(0, r.out.find('\n'));
  return path.empty() ? "/usr/bin/python3" : path;
}

}  // namespace

MotoServer::~MotoServer() {
  // server_ is null when Start was never called.
  if (server_ && server_->Running()) {
    server_->Signal(SIGTERM);
    if (!server_->WaitExit(10s)) {
      server_->Signal(SIGKILL);
      server_->WaitExit(5s);
    }
  }
}

Status MotoServer::Start() {
  uint16_t port = FreePort();
  endpoint_ = "http://127.0.0.1:" + std::to_string(port);
  std::string log = dir_ / "moto.log";
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{findPython(), "-m", "moto.server", "-H", "127.0.0.1", "-p",
                               std::to_string(port)},
      inheritedEnv(), log, log);
  bool ready = WaitFor(
      [&] {
        // Returning true here only stops the polling early; the Running() check after the wait
        // tells a dead server from a ready one.
        if (!server_->Running()) {
          return true;
        }
        // -f makes curl exit non-zero on HTTP error answers, so only a successful reply counts as
        // ready.
        ProcessResult r = RunProcess({"/usr/bin/curl", "-sf", "-o", "/dev/null", "--max-time", "2",
                                      endpoint_ + "/moto-api/"},
                                     inheritedEnv(), 5s);
        return r.exit_code == 0;
      },
      90s);
  if (!server_->Running()) {
    return Fail("moto server exited (is moto installed? scripts/install-deps); log:\n" +
                ReadWholeFile(log));
  }
  if (!ready) {
    return Fail("moto server not ready after 90 s; log:\n" + ReadWholeFile(log));
  }
  return Ok();
}

Result<std::string> MotoServer::Seed(const std::string& script, const std::string& extra_args) {
  // The shell splits the command line, so extra_args can carry several arguments.
  ProcessResult r = RunProcess(
      {"/bin/sh", "-c", findPython() + " " + script + " " + endpoint_ + " " + extra_args},
      inheritedEnv(), 120s);
  if (r.exit_code != 0) {
    return Fail("seeding failed: " + r.out + r.err);
  }
  return r.out;
}

}  // namespace qb::testing
