// The logger against the real programs it meets on a host: the syslog daemon (rsyslog, on its own
// sockets) and logrotate in its two modes. Each test starts and stops what it runs.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"

namespace qb::log {
namespace {

using std::chrono::seconds;
using testing::ReadWholeFile;
using testing::WaitFor;

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};

// Restores the process-wide writer and level after each test.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Writer();
    SetWriter(std::make_shared<LineWriter>(std::make_shared<StderrSink>(), kDate | kTime));
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetLevel(kInfo);
    SetWriter(saved_);
  }

  std::shared_ptr<LineWriter> saved_;
  testing::TempDir dir_;
};

// rsyslogd with a datagram and a stream socket of its own (the system's /dev/log stays out of it),
// writing each message's parsed fields to one file.
class Rsyslog {
 public:
  explicit Rsyslog(const testing::TempDir& dir) : dir_(dir) {
    // $D stands for the test's directory.
    std::string conf = R"(global(workDirectory="$D" processInternalMessages="on")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$D/dgram.sock")
module(load="imptcp")
input(type="imptcp" path="$D/stream.sock" unlink="on")
template(name="fields" type="string" string="%pri%|%app-name%|%procid%|%msg%\n")
action(type="omfile" file="$D/syslog.out" template="fields")
)";
    for (size_t at = conf.find("$D"); at != std::string::npos; at = conf.find("$D", at)) {
      conf.replace(at, 2, dir_.Path());
    }
    std::ofstream(dir_ / "rsyslog.conf") << conf;
    daemon_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", dir_ / "rsyslog.conf", "-i",
                                 dir_ / "rsyslogd.pid"},
        kEnv, dir_ / "rsyslogd.stdout", dir_ / "rsyslogd.stderr");
  }
  ~Rsyslog() {
    daemon_->Signal(SIGTERM);
    daemon_->WaitExit(std::chrono::seconds(10));
  }

  // The daemon is ready once both sockets exist and it has logged its own start.
  bool Ready() {
    return WaitFor(
        [this] {
          return std::filesystem::exists(dir_ / "dgram.sock") &&
                 std::filesystem::exists(dir_ / "stream.sock") &&
                 Output().find("rsyslogd|") != std::string::npos;
        },
        seconds(20));
  }
  std::string Output() const { return ReadWholeFile(dir_ / "syslog.out"); }
  std::string Errors() const { return ReadWholeFile(dir_ / "rsyslogd.stderr"); }

 private:
  const testing::TempDir& dir_;
  std::unique_ptr<testing::ChildProcess> daemon_;
};

TEST_F(PeerTest, RsyslogReceivesOurLinesOnBothKindsOfSocket) {
  Rsyslog daemon(dir_);
  ASSERT_TRUE(daemon.Ready()) << daemon.Errors() << daemon.Output();
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string socket;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dgram.sock", "over the datagram socket"},
      {"stream.sock", "over the stream socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    ASSERT_TRUE(UseSyslog("qb-docdb-query", {dir_ / c.socket}).has_value());
    Printf("%s, %d", c.text, 1);
    Warnln(c.text, 2);
    const std::string want = "6|qb-docdb-query|" + pid + "| [INFO] pid[" + pid + "] " + c.text +
                             ", 1\n6|qb-docdb-query|" + pid + "| [WARN] pid[" + pid + "] " +
                             c.text + " 2\n";
    EXPECT_TRUE(
        WaitFor([&] { return daemon.Output().find(want) != std::string::npos; }, seconds(20)))
        << daemon.Output();
  }
}

// Writes numbered lines through the process-wide logger into dir/agent.log.
class Lines {
 public:
  void Write(int count) {
    for (int i = 0; i < count; ++i) {
      Printf("line %d", next_++);
    }
  }
  // The numbers of the lines in text, in order.
  static std::vector<int> Numbers(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.rfind("] line ");
      if (at != std::string::npos) {
        out.push_back(std::stoi(line.substr(at + 7)));
      }
    }
    return out;
  }

 private:
  int next_ = 0;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) {
    v.push_back(i);
  }
  return v;
}

TEST_F(PeerTest, LogrotateInBothModesLosesNothingWeWrite) {
  struct Case {
    std::string mode;
    std::string directive;
  };
  const std::vector<Case> cases = {{"create", "create 0640 root root"},
                                   {"copytruncate", "copytruncate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string logs = dir_ / c.mode;
    std::filesystem::create_directory(logs);
    std::string conf = dir_ / (c.mode + ".conf");
    // logrotate ignores a configuration that others may write, and exits 0 doing so.
    std::ofstream(conf) << logs << "/agent.log {\n  rotate 3\n  " << c.directive
                        << "\n  missingok\n  notifempty\n  nocompress\n}\n";
    ::chmod(conf.c_str(), 0644);
    ASSERT_TRUE(UseLogfile(logs + "/agent.log", {}).has_value());

    Lines lines;
    lines.Write(10);
    for (int round = 1; round <= 2; ++round) {
      testing::ProcessResult r = testing::RunProcess(
          {"/usr/sbin/logrotate", "-f", "-s", dir_ / (c.mode + ".state"), conf}, kEnv, seconds(30));
      ASSERT_EQ(r.exit_code, 0) << r.err;
      ASSERT_TRUE(std::filesystem::exists(logs + "/agent.log.1")) << r.err;
      lines.Write(10);
    }
    // Rotated twice: .2 has the first ten, .1 the next ten, the live file the last ten.
    EXPECT_EQ(Lines::Numbers(ReadWholeFile(logs + "/agent.log.2")), Range(0, 10));
    EXPECT_EQ(Lines::Numbers(ReadWholeFile(logs + "/agent.log.1")), Range(10, 20));
    std::string live = ReadWholeFile(logs + "/agent.log");
    EXPECT_EQ(Lines::Numbers(live), Range(20, 30));
    // Appending keeps the truncated file dense: no hole of NUL bytes before the new lines.
    EXPECT_EQ(live.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace qb::log
