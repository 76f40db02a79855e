// The logger's destinations: the rotating file and the local syslog daemon, reached here through
// fake daemon sockets that show each frame byte for byte.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/child_process.h"

namespace qb::log {
namespace {

// A listening Unix socket standing in for the syslog daemon.
class FakeDaemon {
 public:
  // Removes a leftover socket file before binding, because bind fails when the path already
  // exists. The socket is ready once the constructor returns, so a test builds the daemon before
  // pointing the logger at it.
  FakeDaemon(std::string path, int type) : path_(std::move(path)), type_(type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    // Only a stream socket has to listen; datagrams arrive on the bound descriptor itself.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~FakeDaemon() {
    if (conn_ >= 0) {
      ::close(conn_);
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // The next datagram, or for a stream what arrives on the current connection (accepting one
  // if there is none), within a second.
  std::optional<std::string> Receive() {
    int from = fd_;
    if (type_ == SOCK_STREAM) {
      // Polling the listening socket first keeps accept4 from blocking the test forever when
      // nobody connects.
      if (conn_ < 0 && !readable(fd_)) {
        return std::nullopt;
      }
      if (conn_ < 0) {
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      from = conn_;
    }
    if (!readable(from)) {
      return std::nullopt;
    }
    char buf[65536];
    // For a datagram socket one recv yields exactly one frame. For a stream it yields whatever
    // bytes have arrived, and zero means the peer closed, which also ends as nullopt.
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // Drops the current stream connection, as a restarting daemon does.
  void DropConnection() {
    ::close(conn_);
    // With -1 here the next Receive accepts a new connection, and the destructor does not close
    // the old one twice.
    conn_ = -1;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  }

  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

// Restores the process-wide writer and level after each test.
class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Writer();
    // Starts from known header flags, so a test can tell which ones a new destination keeps and
    // which it drops.
    SetWriter(std::make_shared<LineWriter>(std::make_shared<StderrSink>(), kDate | kTime));
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetLevel(kInfo);
    SetWriter(saved_);
  }
  std::string Pid() const { return std::to_string(::getpid()); }

  std::shared_ptr<LineWriter> saved_;
  testing::TempDir dir_;
};

TEST_F(DestinationTest, LogfileTakesTheLinesAndKeepsTheHeaderFlags) {
  // The level is raised before the switch, so the place flag it brings must survive into the
  // logfile's writer along with date and time.
  SetLevel(kSource);
  ASSERT_TRUE(UseLogfile(dir_ / "agent.log", {}).has_value());
  EXPECT_EQ(Writer()->Flags(), static_cast<unsigned>(kDate | kTime | kPlace));
  // The line number is taken from __LINE__ - 1 on the next line, so these two statements have to
  // stay adjacent.
  Warnf("disk at %d%%", 93);
  int line = __LINE__ - 1;
  std::string text = testing::ReadWholeFile(dir_ / "agent.log");
  // regex_match covers the whole text, so the file must hold this one line and nothing else.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d destinations_test\.cc:)" + std::to_string(line) +
                 R"(: \[WARN\] pid\[)" + Pid() + R"(\] disk at 93%\n)")))
      << text;
}

TEST_F(DestinationTest, FailedSetUpLeavesTheDestinationAlone) {
  std::shared_ptr<LineWriter> before = Writer();
  Status file = UseLogfile(dir_ / "no/such/dir/agent.log", {});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(),
            "open " + (dir_ / "no/such/dir/agent.log") + ": no such file or directory");
  Status syslog = UseSyslog("qb-docdb-query", {dir_ / "nobody-home"});
  ASSERT_FALSE(syslog.has_value());
  EXPECT_EQ(syslog.error().message(), "Unix syslog delivery error");
  // Compares pointers: after both failures the very same writer object must still be installed,
  // not an equal copy.
  EXPECT_EQ(Writer(), before);
}

TEST_F(DestinationTest, LinesThatCannotBeWrittenAreDroppedQuietly) {
  // Opening /dev/full succeeds but each write to it fails with "no space left", so set-up passes
  // and only the line is lost.
  std::filesystem::create_symlink("/dev/full", dir_ / "full.log");
  ASSERT_TRUE(UseLogfile(dir_ / "full.log", {}).has_value());
  Println("lost to a full disk");
  std::string sub = dir_ / "logs";
  std::filesystem::create_directory(sub);
  ASSERT_TRUE(UseLogfile(sub + "/agent.log", {}).has_value());
  // Removes the directory under a logfile that is in use. The next line has nowhere to go, and
  // once the directory is back the one after it must create the file again.
  std::filesystem::remove_all(sub);
  Println("lost to a vanished directory");
  std::filesystem::create_directory(sub);
  Println("found again");
  EXPECT_TRUE(testing::ReadWholeFile(sub + "/agent.log").ends_with("] found again\n"));
}

TEST_F(DestinationTest, SyslogFramesCarryPriorityStampTagAndPidButNoDateOfTheirOwn) {
  FakeDaemon daemon(dir_ / "dgram.sock", SOCK_DGRAM);
  SetLevel(kSource);
  ASSERT_TRUE(UseSyslog("qb-docdb-query", {dir_ / "dgram.sock"}).has_value());
  // Date and time are gone from the flags because the syslog frame has its own stamp; only the
  // place stays.
  EXPECT_EQ(Writer()->Flags(), static_cast<unsigned>(kPlace));
  // Must stay directly above the __LINE__ - 1 statement, which computes this line's number.
  Printf("starting");
  int line = __LINE__ - 1;
  // Lowering the level between the two messages removes both place and pid from the text of the
  // second one, as its pattern shows.
  SetLevel(kWarn);
  Warnln("no pid", "at WARN");
  std::optional<std::string> first = daemon.Receive();
  std::optional<std::string> second = daemon.Receive();
  ASSERT_TRUE(first && second);
  // Both frames are matched against this prefix, so the WARN line carries <6> just like the INFO
  // line. The day is padded with a space, as in "Mar  3".
  const std::string stamp =
      R"(<6>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(
      *first,
      std::regex(stamp + R"(qb-docdb-query\[)" + Pid() + R"(\]: destinations_test\.cc:)" +
                 std::to_string(line) + R"(: \[INFO\] pid\[)" + Pid() + R"(\] starting\n)")))
      << *first;
  EXPECT_TRUE(std::regex_match(*second, std::regex(stamp + R"(qb-docdb-query\[)" + Pid() +
                                                   R"(\]: \[WARN\] no pid at WARN\n)")))
      << *second;
}

TEST_F(DestinationTest, SyslogTriesEveryDatagramPathBeforeAnyStream) {
  // The stream socket is listed first, yet the line must reach the datagram socket listed second.
  // Trying the paths strictly in order would connect to the stream.
  FakeDaemon stream(dir_ / "first.sock", SOCK_STREAM);
  FakeDaemon dgram(dir_ / "second.sock", SOCK_DGRAM);
  ASSERT_TRUE(UseSyslog("t", {dir_ / "first.sock", dir_ / "second.sock"}).has_value());
  Println("which one");
  std::optional<std::string> got = dgram.Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("] which one\n")) << *got;
}

TEST_F(DestinationTest, SyslogReconnectsOnceWhenTheDaemonRestarts) {
  {
    // Held by pointer so that the daemon can be destroyed midway, which also unlinks its path.
    auto daemon = std::make_unique<FakeDaemon>(dir_ / "dgram.sock", SOCK_DGRAM);
    ASSERT_TRUE(UseSyslog("t", {dir_ / "dgram.sock"}).has_value());
    Println("before");
    ASSERT_TRUE(daemon->Receive());
    daemon.reset();
    Println("while away");  // nobody listens: lost, and the writer does not fail
    // A new socket at the old path is a different socket, so a writer still connected to the
    // former one has to connect again to reach it.
    FakeDaemon back(dir_ / "dgram.sock", SOCK_DGRAM);
    Println("after");
    std::optional<std::string> got = back.Receive();
    ASSERT_TRUE(got);
    // This is the first frame the new daemon receives, so "while away" was neither queued nor sent
    // late.
    EXPECT_TRUE(got->ends_with("] after\n")) << *got;
  }
  // A stream daemon that drops the connection: the next line goes out on a new one, and the
  // broken one does not kill the process with SIGPIPE.
  FakeDaemon stream(dir_ / "stream.sock", SOCK_STREAM);
  ASSERT_TRUE(UseSyslog("t", {dir_ / "stream.sock"}).has_value());
  Println("one");
  // Receive has to run before DropConnection, since it is what accepts the connection that is then
  // closed.
  ASSERT_TRUE(stream.Receive());
  stream.DropConnection();
  Println("two");
  std::optional<std::string> got = stream.Receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("] two\n")) << *got;
}

}  // namespace
}  // namespace qb::log
