/*
 * Tests the per-process lock files against the real file system, in a temporary directory for each
 * test. A lock from LockProcess outlives the call, and nothing here hands it back, so the tests
 * probe it through a second open of the file, take other names, or let a forked child hold it and
 * exit. Failures are compared by their exact error text.
 */
#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace qb::sys::locking {
namespace {

class LockingTest : public ::testing::Test {
 protected:
  // Fixes the umask, so that the permission checks do not depend on the one the test run
  // inherited.
  void SetUp() override { ::umask(022); }

  // Whether another open file of path could take the lock now (and gives it back at once).
  static std::string TryLock(const std::string& path) {
    // Opening the file anew gives a separate open file, which competes with the holder even inside
    // one process. Read access is enough for flock and is what the file's 0400 mode grants its
    // owner.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "cannot open";
    }
    Status s = LockFile_NoBlock(fd);
    ::close(fd);
    return s ? "" : s.error().message();
  }

  testing::TempDir dir_;
};

TEST_F(LockingTest, CreatesTheDirectoryAndAnEmptyReadOnlyFileAndHoldsTheLock) {
  std::string dir = dir_ / "var/lock/quorbit";
  // None of the three nested directories exists yet, so this also covers making the parents.
  ASSERT_TRUE(LockProcess(dir, "qb-docdb-query_42").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string file = dir + "/qb-docdb-query_42";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(TryLock(file), "resource temporarily unavailable");

  // A second take in the same process is refused as well: flock belongs to the open file.
  Status again = LockProcess(dir, "qb-docdb-query_42");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "resource temporarily unavailable");
  // The refused attempt must leave the first lock in place. With flock, closing another open file
  // of the same path does not release it.
  EXPECT_EQ(TryLock(file), "resource temporarily unavailable");

  // Another name is another lock.
  EXPECT_TRUE(LockProcess(dir + "/", "qb-docdb-query_43").has_value());
}

TEST_F(LockingTest, LockEndsWithItsProcessAndTheLeftFileIsLockedAgain) {
  std::string dir = dir_ / "locks";
  // One pipe tells the parent that the child has tried the lock; the other keeps the child alive
  // until the parent has been refused.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The lock is taken after the fork, in the child only. Had the parent taken it first, both would
  // share one open file and the child's exit would not free it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so neither the fixture's destructors nor the test framework's
  // exit work runs twice.
  if (pid == 0) {
    char c = LockProcess(dir, "agent_7") ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Status held = LockProcess(dir, "agent_7");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "resource temporarily unavailable");

  (void)::write(release[1], "x", 1);
  int status = 0;
  // Waiting for the exit matters: the kernel drops the lock when the child's last descriptor
  // closes, so an earlier retry could still be refused.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
  // The file is still there, read-only, left by a process that is gone.
  ASSERT_TRUE(std::filesystem::exists(dir + "/agent_7"));
  EXPECT_TRUE(LockProcess(dir, "agent_7").has_value());
}

TEST_F(LockingTest, RefusesALinkInPlaceOfTheLockFile) {
  std::string dir = dir_ / "locks";
  std::filesystem::create_directory(dir);
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "elsewhere" behind; the last check looks for that.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir + "/agent_9");
  Status s = LockProcess(dir, "agent_9");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "open " + dir + "/agent_9: too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(LockingTest, LockFileNoBlockReturnsTheSystemError) {
  // -1 is never an open descriptor, so flock fails without touching a file.
  Status s = LockFile_NoBlock(-1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "bad file descriptor");
}

TEST_F(LockingTest, ADirectoryThatCannotBeMadeIsFatal) {
  // A plain file stands where a parent directory is needed, so mkdir fails whatever the user's
  // permissions.
  std::ofstream(dir_ / "plain") << "x";
  std::string dir = dir_ / "plain/locks";
  // LockProcess ends the process here, so EXPECT_EXIT runs it in a child and checks exit status 1
  // and the error output. The pattern is anchored at both ends: the one log line must be the whole
  // output, and it names the parent that failed as well as the directory asked for.
  EXPECT_EXIT(
      (void)LockProcess(dir, "agent_1"), ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(" +
          dir + "\\): mkdir " + (dir_ / "plain") + ": not a directory\n$");
}

}  // namespace
}  // namespace qb::sys::locking
