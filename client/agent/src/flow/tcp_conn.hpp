#pragma once
// A TCP socket as the local end of a tunnel.
#include <boost/asio/ip/tcp.hpp>

#include "flow/local_conn.hpp"

namespace agent {

class tcpConn final : public localConn {
 public:
  explicit tcpConn(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) override;
  bool canShutdownSend() const override { return true; }
  base::Result<void> shutdownSend() override;
  void close() override;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// The error of a failed socket operation, with identities where callers ask for them.
base::Error socketError(const boost::system::error_code& ec);

}  // namespace agent
