// The agent as a process on a host: where its log goes (file, standard error), how its log file
// rotates, and the single-instance lock that real agents race for. Every agent here talks to
// nothing beyond the loopback interface and is stopped by the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"

namespace qb {
namespace {

using std::chrono::seconds;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::WaitFor;

const char kLockedOut[] = "another instance appears to be running\n";

// One agent process, its standard output and error kept in files of the test's directory.
class Agent {
 public:
  Agent(const testing::TempDir& dir, const std::string& name, std::vector<std::string> args,
        std::vector<std::string> env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    args.insert(args.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    process_ = std::make_unique<ChildProcess>(args, env, out_, err_);
  }
  ~Agent() {
    process_->Signal(SIGTERM);
    process_->WaitExit(seconds(10));
  }

  // True once the agent sits idle in its event loop: configured, past the lock, waiting.
  bool Idle() {
    return WaitFor(
               [this] {
                 if (!process_->Running()) {
                   return true;
                 }
                 std::string call =
                     ReadWholeFile("/proc/" + std::to_string(process_->Pid()) + "/syscall");
                 // epoll_wait, epoll_pwait, epoll_pwait2 on x86-64.
                 return call.starts_with("232 ") || call.starts_with("281 ") ||
                        call.starts_with("441 ");
               },
               seconds(20)) &&
           process_->Running();
  }
  std::optional<int> Exit() { return process_->WaitExit(seconds(20)); }
  bool Running() { return process_->Running(); }
  std::optional<int> Stop() {
    process_->Signal(SIGTERM);
    return Exit();
  }
  std::string Err() const { return ReadWholeFile(err_); }

 private:
  std::string out_;
  std::string err_;
  std::unique_ptr<ChildProcess> process_;
};

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::ofstream(dir_ / "empty.conf") << "{}";
  }

  // The options every agent here needs: no machine configuration files, nothing fetched, an API
  // address on loopback that answers nobody, and a lock directory of the test's own.
  std::vector<std::string> Args(uint64_t host, std::vector<std::string> more) const {
    std::vector<std::string> args = {
        "--config-file=" + (dir_ / "empty.conf"), "--api-token=test-token",
        "--host-id=" + std::to_string(host),      "--fetch-config=false",
        "--api-uri=https://127.0.0.1:9/api",      "--lock-dir=" + (dir_ / "locks")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // What another process gets when it tries the lock on path now (it gives it back at once).
  static std::string TryLock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "no lock file";
    }
    int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    ::close(fd);
    return rc == 0 ? "free" : "held";
  }

  // The single FATAL line a failed start-up leaves on standard error, without its header.
  static std::string FatalMessage(const std::string& err) {
    std::smatch m;
    if (std::regex_match(
            err, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (.*)\n)"))) {
      return m[1];
    }
    return "(not one FATAL line) " + err;
  }

  testing::ProcessResult RunToEnd(const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    return testing::RunProcess(argv, {"PATH=/usr/bin:/bin", "TZ=UTC"});
  }

  testing::TempDir dir_;
};

TEST_F(AgentProcessTest, StartUpFailuresOfLogAndLockEndWithCodeOne) {
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"log type with a capital", {"--log-type=File"}, "illegal value for --log-type:File"},
      {"log type upper case", {"--log-type=SYSLOG"}, "illegal value for --log-type:SYSLOG"},
      {"log type with a blank", {"--log-type=stderr "}, "illegal value for --log-type:stderr "},
      {"empty log type", {"--log-type="}, "illegal value for --log-type:"},
      {"log directory missing",
       {"--log-type=file", "--log-dir=" + (dir_ / "no/logs")},
       "open " + (dir_ / "no/logs/qb-docdb-query.log") + ": no such file or directory"},
      {"log directory under a file",
       {"--log-type=file", "--log-dir=" + (dir_ / "plain") + "/"},
       "open " + (dir_ / "plain/qb-docdb-query.log") + ": not a directory"},
      {"lock directory under a file",
       {"--log-type=stderr", "--lock-dir=" + (dir_ / "plain/locks")},
       "error creating locking directory (" + (dir_ / "plain/locks") + "): mkdir " +
           (dir_ / "plain") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult r = RunToEnd(Args(42, c.args));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(FatalMessage(r.err), c.fatal);
  }
}

TEST_F(AgentProcessTest, LogFileRotatesAtLogMaxSizeInMillionsOfBytes) {
  struct Case {
    std::string name;
    uintmax_t existing;  // bytes already in the log when the agent starts
    bool rotates;        // on the agent's first line
  };
  const std::vector<Case> cases = {
      {"ten bytes short of 7 000 000", 6'999'990, true},
      {"a million bytes short", 6'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logs = dir_ / ("logs-" + std::to_string(c.existing));
    std::filesystem::create_directory(logs);
    std::string log = logs + "/qb-docdb-query.log";
    std::ofstream(log).close();
    std::filesystem::resize_file(log, c.existing);  // sparse: costs the disk nothing
    Agent agent(
        dir_, "agent",
        Args(42, {"--log-type=file", "--log-dir=" + logs, "--log-max-size=7", "--log-level=6"}));
    ASSERT_TRUE(agent.Idle()) << agent.Err();
    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      if (e.path().filename() != "qb-docdb-query.log") {
        backups.push_back(e.path().string());
      }
    }
    std::string live = ReadWholeFile(log);
    if (c.rotates) {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_TRUE(
          std::regex_match(backups[0], std::regex(".*/qb-docdb-query\\.log\\.\\d{8}\\.\\d{4}")))
          << backups[0];
      EXPECT_EQ(std::filesystem::file_size(backups[0]), c.existing);
      EXPECT_NE(live.find("[DEBUG] pid["), std::string::npos) << live.substr(0, 200);
      EXPECT_LT(live.size(), 10'000u);
    } else {
      EXPECT_TRUE(backups.empty());
      EXPECT_GT(live.size(), c.existing);
    }
    EXPECT_EQ(agent.Stop(), 0);
  }
}

TEST_F(AgentProcessTest, TwoAgentsRaceForOneLockAndExactlyOneRuns) {
  std::string lock = dir_ / "locks/qb-docdb-query_42";
  std::filesystem::create_directory(dir_ / "logs-a");
  std::filesystem::create_directory(dir_ / "logs-b");
  auto a = std::make_unique<Agent>(dir_, "a",
                                   Args(42, {"--log-type=file", "--log-dir=" + (dir_ / "logs-a")}));
  auto b = std::make_unique<Agent>(dir_, "b",
                                   Args(42, {"--log-type=file", "--log-dir=" + (dir_ / "logs-b")}));
  ASSERT_TRUE(WaitFor([&] { return !a->Running() || !b->Running(); }, seconds(20)));
  bool a_lost = !a->Running();
  Agent& loser = a_lost ? *a : *b;
  Agent& winner = a_lost ? *b : *a;
  EXPECT_EQ(loser.Exit(), 5);
  // Its standard error leads into its log file, so the message is found there.
  EXPECT_TRUE(ReadWholeFile(dir_ / (a_lost ? "logs-a" : "logs-b") + "/qb-docdb-query.log")
                  .ends_with(kLockedOut));
  EXPECT_EQ(loser.Err(), "");
  ASSERT_TRUE(winner.Idle());
  EXPECT_EQ(TryLock(lock), "held");

  // The winner ends; the lock file stays, and a new agent takes the lock.
  EXPECT_EQ(winner.Stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(TryLock(lock), "free");
  Agent next(dir_, "next", Args(42, {"--log-type=stderr"}));
  ASSERT_TRUE(next.Idle()) << next.Err();
  EXPECT_EQ(TryLock(lock), "held");
  EXPECT_EQ(next.Err().find("another instance appears to be running"), std::string::npos);
  EXPECT_NE(next.Err().find("qb-docdb-query version 1.8.283 starting"), std::string::npos)
      << next.Err();
}

TEST_F(AgentProcessTest, LockIsPerHostAndASupervisorsChildTakesNone) {
  Agent host42(dir_, "host42", Args(42, {"--log-type=stderr"}));
  Agent host43(dir_, "host43", Args(43, {"--log-type=stderr"}));
  ASSERT_TRUE(host42.Idle()) << host42.Err();
  ASSERT_TRUE(host43.Idle()) << host43.Err();
  EXPECT_EQ(TryLock(dir_ / "locks/qb-docdb-query_42"), "held");
  EXPECT_EQ(TryLock(dir_ / "locks/qb-docdb-query_43"), "held");

  // A supervisor's child for host 42 starts beside the holder, and touches no lock directory.
  Agent child(
      dir_, "child",
      Args(42, {"--log-type=stderr", "--log-level=6", "--lock-dir=" + (dir_ / "child-locks")}),
      {"__QB_SUPERVISOR=1"});
  ASSERT_TRUE(child.Idle()) << child.Err();
  EXPECT_NE(child.Err().find("[DEBUG] pid["), std::string::npos);
  EXPECT_NE(child.Err().find("] IsSupervisorChild true\n"), std::string::npos) << child.Err();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "child-locks"));
  Agent beside(dir_, "beside", Args(42, {"--log-type=stderr"}), {"__QB_SUPERVISOR=1"});
  ASSERT_TRUE(beside.Idle()) << beside.Err();

  // An empty value is no supervisor.
  Agent empty(dir_, "empty", Args(42, {"--log-type=stderr"}), {"__QB_SUPERVISOR="});
  EXPECT_EQ(empty.Exit(), 5);
  EXPECT_EQ(empty.Err(), kLockedOut);
}

}  // namespace
}  // namespace qb
