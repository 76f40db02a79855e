/*
 * Exercises the rotating log file on real files in a temporary directory: when it rotates, how
 * backups are named and pruned, and how it recovers when files move or calls fail. Most of the
 * work happens inside Write, so tests change the disk or the clock first and then write to make
 * the writer notice. The fixture hands its clock to the writer through FileOps, which makes backup
 * names predictable. Capturing standard output needs a child process, and the path joining is
 * checked separately against the standard library.
 */
#include "log/logfile/logfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qb::log::logfile {
namespace {

using std::chrono::system_clock;

// 2020-03-03 14:05:30 UTC.
constexpr system_clock::time_point kT1405 =
    system_clock::time_point(std::chrono::seconds(1583244330));

// A log in a fresh directory, with the rotation clock in the test's hands.
class LogFileTest : public ::testing::Test {
 protected:
  // Fixes the process's umask so that the 0640 mode checked later does not depend on the user's
  // setting; a umask of 077, for instance, would give 0600.
  void SetUp() override { ::umask(022); }

  std::string Path() const { return dir_ / "agent.log"; }

  FileOps Ops() {
    // Real file operations with only the clock replaced. The lambda reads now_ at each call, so a
    // test can move time under an open writer, but the writer must not outlive the fixture.
    FileOps ops = SystemFileOps();
    ops.now = [this] { return now_; };
    return ops;
  }

  std::unique_ptr<logFileWriter> Open(Options opts) {
    Result<std::unique_ptr<logFileWriter>> w = logFileWriter::New(Path(), opts, Ops());
    // ASSERT macros need a void function, so a failure is recorded here and the caller gets a null
    // pointer.
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
    return w ? std::move(*w) : nullptr;
  }

  void Put(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next step.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const { return testing::ReadWholeFile(dir_ / name); }

  // Entry names of the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  system_clock::time_point now_ = kT1405;
};

TEST_F(LogFileTest, RotatesOnlyWhenAWriteWouldPassMaxSize) {
  struct Case {
    std::string name;
    int64_t max_size;
    size_t existing;
    size_t write;
    bool rotates;
  };
  // A write rotates when the present size plus the new bytes exceeds the limit: 90 + 10 = 100
  // stays, 90 + 11 = 101 rotates. Bytes already on disk at opening count too, and zero or less
  // switches the limit off.
  const std::vector<Case> cases = {
      {"up to the limit exactly", 100, 90, 10, false},
      {"one byte past the limit", 100, 90, 11, true},
      {"no limit", 0, 90, 5000, false},
      {"negative means no limit", -1, 90, 5000, false},
      {"already too large at start", 100, 150, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so it is emptied first. Names returns a copy, which makes
    // removing entries during the loop harmless.
    for (const std::string& n : Names()) {
      std::filesystem::remove(dir_ / n);
    }
    Put("agent.log", std::string(c.existing, 'o'));
    auto w = Open({.MaxSize = c.max_size});
    ASSERT_NE(w, nullptr);
    // Opening never rotates, whatever the size on disk.
    EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
    std::string line(c.write, 'n');
    Result<size_t> n = w->Write(line);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.write);
    if (c.rotates) {
      // The old content moves to the backup as a whole, and the line that did not fit starts the
      // new file; a line is not split between the two.
      EXPECT_EQ(Names(), (std::vector<std::string>{"agent.log", "agent.log.20200303.1405"}));
      EXPECT_EQ(Get("agent.log.20200303.1405"), std::string(c.existing, 'o'));
      EXPECT_EQ(Get("agent.log"), line);
    } else {
      EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
      EXPECT_EQ(Get("agent.log"), std::string(c.existing, 'o') + line);
    }
  }
}

TEST_F(LogFileTest, CountsBackupsWithinAMinuteAndAcrossRestarts) {
  // Each line fills the file exactly, so each later write rotates out the one before it: "bbbb"
  // moves "aaaa" to .1405, "cccc" moves "bbbb" to .1405.1, and "dddd" moves "cccc" to .1405.2.
  auto w = Open({.MaxSize = 4});
  for (const char* line : {"aaaa", "bbbb", "cccc", "dddd"}) {
    ASSERT_TRUE(w->Write(line).has_value());
  }
  // In a new minute the bare name is free again, so "dddd" goes to .1406 without an index.
  now_ += std::chrono::minutes(1);
  ASSERT_TRUE(w->Write("eeee").has_value());
  EXPECT_EQ(Names(), (std::vector<std::string>{
                         "agent.log", "agent.log.20200303.1405", "agent.log.20200303.1405.1",
                         "agent.log.20200303.1405.2", "agent.log.20200303.1406"}));
  EXPECT_EQ(Get("agent.log.20200303.1405"), "aaaa");
  EXPECT_EQ(Get("agent.log.20200303.1405.2"), "cccc");
  EXPECT_EQ(Get("agent.log.20200303.1406"), "dddd");

  // A new process learns the newest backup from the disk at its first rotation.
  w.reset();
  Put("agent.log.20200303.1406.4", "x");
  Put("agent.log.20200303.1406.10", "x");  // compared as a number, not as text
  // The log still holds "eeee", so the next four bytes rotate at once. The highest index on disk
  // for this minute is 10, so the backup gets 11; sorted as text, 4 would have come out highest.
  auto restarted = Open({.MaxSize = 4});
  ASSERT_TRUE(restarted->Write("ffff").has_value());
  EXPECT_EQ(Get("agent.log.20200303.1406.11"), "eeee");
}

TEST_F(LogFileTest, PrunesToMaxBackupsAndIgnoresLookalikes) {
  struct Case {
    std::string name;
    int64_t max_backups;
    std::vector<std::string> kept;  // backups left besides the new one
  };
  const std::vector<std::string> backups = {"agent.log.20200101.0000", "agent.log.20200102.0000",
                                            "agent.log.20200103.0000", "agent.log.20200104.0000"};
  // Named like backups but not ones: never counted, never deleted.
  const std::vector<std::string> lookalikes = {"agent.log.20200101.0000.x",
                                               "agent.log.2020010.0000",
                                               "agent.log.20200101.00000",
                                               "agent.log.20200101.0000.",
                                               "agent.log.20200101.0000.99999999999999999999",
                                               "other.log.20200101.0000",
                                               "agent.log"};
  // The limit counts the backup made by this very rotation: three leaves the two newest old ones
  // beside it, and one leaves none of them. The oldest go first.
  const std::vector<Case> cases = {
      {"three", 3, {"agent.log.20200103.0000", "agent.log.20200104.0000"}},
      {"zero keeps all", 0, backups},
      {"negative keeps all", -2, backups},
      {"one", 1, {}},
      {"more than there are", 9, backups},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : Names()) {
      std::filesystem::remove(dir_ / n);
    }
    for (const std::string& n : backups) {
      Put(n, "b");
    }
    // The lookalikes fail on one detail each: a non-numeric, empty or overflowing index, a date
    // one digit short, a time one digit long, or another base name. The last entry is the live log
    // itself.
    for (const std::string& n : lookalikes) {
      Put(n, "l");
    }
    // The live log already holds one byte, so two more pass the limit of 1 and cause the single
    // rotation that prunes.
    auto w = Open({.MaxSize = 1, .MaxBackups = c.max_backups});
    ASSERT_TRUE(w->Write("xx").has_value());
    // The live log's name is in this list too, since the rotation creates it anew.
    std::vector<std::string> want = lookalikes;
    want.insert(want.end(), c.kept.begin(), c.kept.end());
    want.push_back("agent.log.20200303.1405");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(), want);
  }
}

TEST_F(LogFileTest, NeverRenamesOverAnExistingBackup) {
  // A backup of 14:04 exists; after a rotation at 14:05 the clock is stepped back to 14:04.
  Put("agent.log.20200303.1404", "old");
  auto w = Open({.MaxSize = 1});
  // Two bytes exceed the limit of 1 even in an empty file, so the empty file is rotated to .1405
  // first.
  ASSERT_TRUE(w->Write("aa").has_value());
  now_ -= std::chrono::minutes(1);
  // The clock now gives 14:04, whose bare name is taken by the older backup, so "aa" has to go to
  // index 1.
  ASSERT_TRUE(w->Write("bb").has_value());
  EXPECT_EQ(Get("agent.log.20200303.1404"), "old");
  EXPECT_EQ(Get("agent.log.20200303.1405"), "");
  EXPECT_EQ(Get("agent.log.20200303.1404.1"), "aa");
  EXPECT_EQ(Get("agent.log"), "bb");
}

TEST_F(LogFileTest, FailedRenameKeepsWritingAndRetriesOnTheNextWrite) {
  int failures_left = 1;
  FileOps ops = Ops();
  // The original rename is copied into the lambda before the member is overwritten, so the lambda
  // does not call itself. The counter is shared by reference: the first call returns EACCES, later
  // ones do the real rename.
  ops.rename = [&failures_left, inner = ops.rename](const std::string& from,
                                                    const std::string& to) {
    return failures_left-- > 0 ? EACCES : inner(from, to);
  };
  Result<std::unique_ptr<logFileWriter>> w = logFileWriter::New(Path(), {.MaxSize = 3}, ops);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("aaa").has_value());
  ASSERT_TRUE((*w)->Write("bb").has_value());  // rename refused: appended to the same file
  EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(Get("agent.log"), "aaabb");
  // The file now holds five bytes, so this write is over the limit again and the second attempt at
  // renaming succeeds.
  ASSERT_TRUE((*w)->Write("c").has_value());
  EXPECT_EQ(Get("agent.log"), "c");
  // The refused attempt used up index 0 of the minute.
  EXPECT_EQ(Get("agent.log.20200303.1405.1"), "aaabb");
}

TEST_F(LogFileTest, FollowsThePathWhenTheFileIsMovedDeletedOrReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> outside;
    std::string moved_to;  // where the first line is to be found afterwards, if anywhere
  };
  const std::vector<Case> cases = {
      {"moved", [](const std::string& p) { std::filesystem::rename(p, p + ".1"); }, "agent.log.1"},
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }, ""},
      {"replaced",
       [](const std::string& p) {
         // Written beside the log and then renamed over it, so the path leads to a different file
         // while the writer still has the old one open.
         std::ofstream(p + ".new") << "new:";
         std::filesystem::rename(p + ".new", p);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : Names()) {
      std::filesystem::remove(dir_ / n);
    }
    // No size limit is set, so any change of file below comes from following the path and not from
    // rotation.
    auto w = Open({});
    ASSERT_TRUE(w->Write("first\n").has_value());
    c.outside(Path());
    ASSERT_TRUE(w->Write("second\n").has_value());
    // The replacement's "new:" survives, which shows that an existing file is appended to, not
    // truncated.
    EXPECT_EQ(Get("agent.log"), c.name == "replaced" ? "new:second\n" : "second\n");
    if (!c.moved_to.empty()) {
      EXPECT_EQ(Get(c.moved_to), "first\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    // The replacement was created by the test's own stream, so the writer's creation mode applies
    // only to the other cases.
    if (c.name != "replaced") {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

TEST_F(LogFileTest, ReportsOpenAndWriteFailuresAndRecovers) {
  // An ordinary file used as a directory below, which makes opening fail with "not a directory"
  // instead of "no such file".
  Put("plain", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing/agent.log",
       "open " + (dir_ / "missing/agent.log") + ": no such file or directory"},
      {dir_ / "plain/agent.log", "open " + (dir_ / "plain/agent.log") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::unique_ptr<logFileWriter>> w = logFileWriter::New(c.path, {});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), c.error);
  }

  // A full disk: the write fails and says why; nothing else happens. Through a link in the test's
  // own directory, so that even a faulty rotation could only rename the link.
  std::filesystem::create_symlink("/dev/full", dir_ / "full.log");
  Result<std::unique_ptr<logFileWriter>> full = logFileWriter::New(dir_ / "full.log", {});
  ASSERT_TRUE(full.has_value());
  // The second round shows that a failed write leaves the writer usable and that it reports the
  // same reason again.
  for (int i = 0; i < 2; ++i) {
    Result<size_t> n = (*full)->Write("a line that does not fit\n");
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "write " + (dir_ / "full.log") + ": no space left on device");
  }

  // The directory vanishes under a running writer, then comes back.
  std::string sub = dir_ / "logs";
  std::filesystem::create_directory(sub);
  Result<std::unique_ptr<logFileWriter>> w = logFileWriter::New(sub + "/agent.log", {});
  ASSERT_TRUE(w.has_value());
  std::filesystem::remove_all(sub);
  // The error names open, not write: the writer sees that its path is gone and fails to create the
  // file again, instead of writing to the deleted one.
  Result<size_t> lost = (*w)->Write("lost\n");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "open " + sub + "/agent.log: no such file or directory");
  std::filesystem::create_directory(sub);
  // The same writer object recovers by itself once the directory exists, and the lost line is not
  // replayed.
  ASSERT_TRUE((*w)->Write("back\n").has_value());
  EXPECT_EQ(testing::ReadWholeFile(sub + "/agent.log"), "back\n");
}

TEST_F(LogFileTest, CloseForgetsTheFileAndTheNextWriteReopensIt) {
  auto w = Open({});
  ASSERT_TRUE(w->Close().has_value());
  // A second Close has no open file to act on and returns an error, but the writer can still be
  // written to afterwards.
  Status again = w->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid argument");
  ASSERT_TRUE(w->Write("after close\n").has_value());
  EXPECT_EQ(Get("agent.log"), "after close\n");
}

// Capture changes the process's own descriptors 1 and 2, so it runs in a child of the test.
TEST_F(LogFileTest, CaptureSendsStandardOutputAndErrorIntoTheFileInUse) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on both paths, so it neither runs the remaining tests nor
  // flushes buffers inherited from the parent.
  if (pid == 0) {
    auto w = logFileWriter::New(Path(), {.CaptureStderr = true, .CaptureStdout = true});
    if (!w) {
      ::_exit(2);
    }
    (void)(*w)->Write("line 1\n");
    std::fputs("to stderr 1\n", stderr);
    std::fputs("to stdout 1\n", stdout);
    // Standard output is buffered when it goes to a file and _exit does not flush it; standard
    // error is unbuffered and needs no such step.
    std::fflush(stdout);
    // After the move, the next Write opens a new file and has to point the captured descriptors at
    // it as well, or "to stderr 2" would land in the moved file.
    std::filesystem::rename(Path(), Path() + ".moved");
    (void)(*w)->Write("line 2\n");
    std::fputs("to stderr 2\n", stderr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 2 would mean the child could not open its log.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Get("agent.log.moved"), "line 1\nto stderr 1\nto stdout 1\n");
  EXPECT_EQ(Get("agent.log"), "line 2\nto stderr 2\n");
}

// The log file's path is the directory and the name in the normal form the standard library's
// path gives, which the agent no longer links.
TEST(JoinNormalTest, MatchesTheStandardLexicalForm) {
  // Covers trailing and doubled slashes, dot parts, climbing above the start or the root, and
  // "...", which is an ordinary name. For example "a/b/../../.." gives "../qb-docdb-query.log",
  // while "/../x" stays under the root as "/x/qb-docdb-query.log".
  const std::vector<std::string> dirs = {
      "/var/log/quorbit/",
      "/var/log/quorbit",
      "logs",
      "./logs/",
      ".",
      "..",
      "../logs",
      "a/../b",
      "a/./b//c///",
      "/",
      "//var//log",
      "/../x",
      "a/b/../../..",
      "a/..",
      "...",
      "a/.../b",
  };
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    // The expected value is computed by the standard library at run time, so a new directory in
    // the table needs no hand-written result.
    EXPECT_EQ(JoinNormal(dir, "qb-docdb-query.log"),
              (std::filesystem::path(dir) / "qb-docdb-query.log").lexically_normal().string());
  }
}

}  // namespace
}  // namespace qb::log::logfile
