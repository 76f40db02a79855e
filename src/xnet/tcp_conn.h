#pragma once

// Private to the socket code of this folder: it includes Asio.

#include <boost/asio/ip/tcp.hpp>

#include "xnet/conn.h"

namespace qb::xnet {

// A Conn over a connected Asio TCP socket. Errors read "read tcp <local>-><remote>: <reason>"
// (and "write tcp ..."), so a log line shows which connection failed.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  ~TcpConn() override;

  Task<Result<size_t>> ReadSome(std::span<char> buf) override;
  Task<Status> WriteAll(std::span<const char> data) override;
  void Close() override;
  bool Reusable() const override;
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string local_;
  std::string remote_;
};

}  // namespace qb::xnet
