// Loaded into an agent by a test (LD_PRELOAD) to play an aggregator that stops reading. A peer
// that never reads fills a Unix stream socket only once the sender's buffer is full, about 200 KB
// by default, which at the agent's rate of a few hundred bytes a second takes minutes. This shim
// gives every Unix stream socket the process makes the smallest send buffer the kernel allows, so
// a few unread messages fill it; and the first send that finds it full touches the file named by
// QB_STALL_MARK, so the test knows the agent's writer is now stuck.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void mark() {
  const char* path = std::getenv("QB_STALL_MARK");
  if (path == nullptr) {
    return;
  }
  int saved = errno;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  errno = saved;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  static auto real = next<int (*)(int, int, int)>("socket");
  int fd = real(domain, type, protocol);
  // The low bits are the socket type; SOCK_NONBLOCK and SOCK_CLOEXEC ride above them.
  if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_STREAM) {
    int smallest = 1;  // raised by the kernel to its minimum
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }
  return fd;
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  ssize_t n = real(fd, buf, len, flags);
  if ((n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
      (n >= 0 && static_cast<size_t>(n) < len)) {
    mark();
  }
  return n;
}
