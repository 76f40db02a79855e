/*
 * Runs a small blocking server on the loopback address for tests, plain or over TLS, along with a
 * port that refuses connections and a helper that runs shell commands. One thread accepts
 * connections and starts a worker for each, which does the handshake, wraps the socket in a
 * PlainConn and calls the test's handler. Workers and the test share the lists of sockets and
 * requests under mu_. Sockets are only shut down while threads run; the destructor closes them
 * after it has joined every thread.
 */
#include "xnet/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace qb::xnet::testing {

// Owns the TLS context, which stays null on a plain server; SSL_CTX_free accepts null. The
// server's destructor joins the workers before its members go, so no connection outlives the
// context.
struct TestServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

// Binds a socket to a free loopback port and stores the port's number in port. A negative backlog
// leaves the socket bound without listening, which is what ClosedPort needs.
int listenLoopback(uint16_t* port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("test server: bind failed");
  }
  if (backlog >= 0 && ::listen(fd, backlog) != 0) {
    throw std::runtime_error("test server: listen failed");
  }
  // The address asked for port 0, so the kernel picked one; only getsockname tells which.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads a request head and its Content-Length body through read_some.
template <class ReadSome>
std::string readHttpRequest(std::string& pending, ReadSome read_some) {
  for (;;) {
    // Searches all of pending on each round, so a blank line split between two reads is still
    // found.
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      std::string head = pending.substr(0, end);
      for (std::string_view name : {"Content-Length:", "content-length:"}) {
        size_t at = head.find(name);
        if (at != std::string::npos) {
          // stoul skips the space after the colon and stops at the line's end, so " 12\r\n" gives
          // 12. Without the header the length stays 0 and the request ends with its head.
          length = std::stoul(head.substr(at + name.size()));
        }
      }
      // With the blank line at offset 40 and a length of 5, the request is complete at 40 + 4 + 5
      // = 49 bytes.
      while (pending.size() < end + 4 + length) {
        std::string more = read_some();
        if (more.empty()) {
          return "";
        }
        pending += more;
      }
      std::string request = pending.substr(0, end + 4 + length);
      // Bytes past this request stay in pending for the next call, as when a client sends two
      // requests at once.
      pending.erase(0, request.size());
      return request;
    }
    std::string more = read_some();
    if (more.empty()) {
      return "";
    }
    pending += more;
  }
}

}  // namespace

// Serves both kinds of connection: a null ssl means plain TCP. It owns the SSL object but only
// borrows the socket, which the server keeps in fds_ and closes.
class PlainConn : public ServerConn {
 public:
  PlainConn(TestServer* server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  ~PlainConn() override { SSL_free(ssl_); }

  std::string ReadRequest() override {
    std::string r = readHttpRequest(pending_, [this] { return readRaw(16384); });
    if (!r.empty()) {
      // Locked only after the read, since a worker that held mu_ while waiting for its peer would
      // block Requests and the acceptor.
      std::lock_guard lock(server_->mu_);
      server_->requests_.push_back(r);
    }
    return r;
  }
  std::string ReadSome(size_t max) override {
    // ReadRequest may have read past its request; those bytes come first so that none are lost.
    if (!pending_.empty()) {
      return std::exchange(pending_, {});
    }
    return readRaw(max);
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool WriteRaw(std::string_view data) override {
    while (!data.empty()) {
      long n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseWithoutNotify() override {
    // Tells the worker to leave out SSL_shutdown, which would send close_notify.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool Closed() const { return closed_; }

 private:
  std::string readRaw(size_t max) {
    std::string buf(max, '\0');
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf.data(), static_cast<int>(max))
                             : ::recv(fd_, buf.data(), max, 0);
    // The end of the stream and an error both come out as an empty string.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  TestServer* server_;
  int fd_;
  SSL* ssl_;
  std::string pending_;
  bool closed_ = false;
};

TestServer::TestServer(Handler handler, std::optional<tools::certs::Identity> tls)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  // OpenSSL writes with write(2), so a client that left (a refused certificate, a cancelled
  // exchange) would end the whole test binary with SIGPIPE instead of failing one write.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cbio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
    BIO_free(cbio);
    BIO* kbio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    // The context takes its own references, so both objects are released below. A key that does
    // not match the certificate also fails here.
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1) {
      throw std::runtime_error("test server: bad identity");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    // Certificates after the first are the chain the server sends with it (intermediates).
    for (size_t at = tls->cert_pem.find("-----END CERTIFICATE-----");;) {
      // The search starts at the first END marker and so skips the server's own certificate.
      at = tls->cert_pem.find("-----BEGIN CERTIFICATE-----", at);
      if (at == std::string::npos) {
        break;
      }
      BIO* more =
          BIO_new_mem_buf(tls->cert_pem.data() + at, static_cast<int>(tls->cert_pem.size() - at));
      X509* link = PEM_read_bio_X509(more, nullptr, nullptr, nullptr);
      BIO_free(more);
      // On success the context owns link, so it is not freed here.
      if (link == nullptr || SSL_CTX_add0_chain_cert(impl_->ctx, link) != 1) {
        throw std::runtime_error("test server: bad chain");
      }
      at += 1;
    }
  }
  listen_fd_ = listenLoopback(&port_, 16);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  // shutdown wakes a blocked accept and blocked reads; close alone would not.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // No lock here: the acceptor has ended, so workers_ no longer changes, and a worker may still
  // need mu_ to record a request.
  for (auto& t : workers_) {
    t.join();
  }
  // Closed only now, because a number closed earlier could be reused for another file while a
  // worker still held it.
  for (int fd : fds_) {
    ::close(fd);
  }
  ::close(listen_fd_);
}

std::vector<std::string> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) {
        return;
      }
      continue;
    }
    // Counted before the handshake, so a client that fails it is included.
    ++accepted_;
    std::lock_guard lock(mu_);
    // A connection accepted while the server is stopping is closed here and gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (impl_->ctx != nullptr) {
        ssl = SSL_new(impl_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        if (SSL_session_reused(ssl) == 1) {
          ++resumed_;
        }
      }
      PlainConn conn(this, fd, ssl);
      handler_(conn);
      // One SSL_shutdown call sends close_notify without waiting for the client's. It runs before
      // conn goes out of scope and frees ssl.
      if (ssl != nullptr && !conn.Closed()) {
        SSL_shutdown(ssl);
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

// Holding the port bound keeps the kernel from giving it to someone else while a test expects
// refusal.
ClosedPort::ClosedPort() { fd_ = listenLoopback(&port_, -1); }
ClosedPort::~ClosedPort() { ::close(fd_); }

std::string RunCommand(const std::string& command, int* exit_code) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  int status = ::pclose(p);
  // A shell that did not exit normally, for example one ended by a signal, is reported as -1.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit_code != nullptr) {
    *exit_code = code;
  }
  return out;
}

}  // namespace qb::xnet::testing
