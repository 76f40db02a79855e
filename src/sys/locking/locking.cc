#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace qb::sys::locking {

namespace {

// The lock file's descriptor, never closed: closing it would drop the lock.
int lock_fd = -1;

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

std::string pathError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errnoText(err);
}

// mkdir -p: a path component that exists but is no directory is reported under its own name.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Fail(pathError("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') {
    --end;
  }
  size_t slash = dir.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = mkdirAll(dir.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Made meanwhile by someone else is as good as made here.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Ok();
    }
    return Fail(pathError("mkdir", dir, err));
  }
  return Ok();
}

}  // namespace

Status LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail(errnoText(errno));
  }
  return Ok();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  if (Status made = mkdirAll(dir, 0755); !made) {
    log::Fatalf("error creating locking directory (%s): %s", dir, made.error());
  }
  std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
  // O_NOFOLLOW: the lock file is ours and plain; the agent runs as root, and a link planted in a
  // lock directory someone else could write must not make it create files elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) {
    return Fail(pathError("open", path, errno));
  }
  if (Status locked = LockFile_NoBlock(fd); !locked) {
    // flock belongs to the open file, so closing this one never drops a lock held through another.
    ::close(fd);
    return locked;
  }
  lock_fd = fd;
  return Ok();
}

}  // namespace qb::sys::locking
