/*
 * Reads a file in chunks until read reports its end, so the size need not be known beforehand.
 */
#include "core/runtime/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qb::core::runtime {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // close may change errno, so the value left by the read loop is put back after it.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return out;
}

}  // namespace qb::core::runtime
