#include "flow/tcp_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace agent {

namespace asio = boost::asio;

base::Error socketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return errEOF;
  if (ec == asio::error::timed_out) return base::Error(ec.message(), errIOTimeout);
  return base::Error(ec.message());
}

asio::awaitable<base::Result<std::size_t>> tcpConn::readSome(std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  // Bytes that came with an error are still data; the error shows on the next read.
  if (n > 0) co_return n;
  if (ec) co_return base::fail(socketError(ec));
  co_return n;
}

asio::awaitable<base::Result<void>> tcpConn::writeAll(base::ByteView bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::fail(socketError(ec));
  co_return base::Result<void>();
}

base::Result<void> tcpConn::shutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return base::fail(socketError(ec));
  return {};
}

void tcpConn::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace agent
