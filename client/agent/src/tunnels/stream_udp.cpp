#include "tunnels/stream_udp.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/tcp_conn.hpp"  // socketError

namespace agent::tunnels {

namespace asio = boost::asio;

const base::Error errWouldBlock = base::Error::named("yerel soket yazmaya hazir degil");

udpConn::udpConn(asio::ip::udp::socket socket, base::Duration readIdle, std::function<void()> onDrop)
    : socket_(std::move(socket)), deadline_(socket_.get_executor()), readIdle_(readIdle), onDrop_(std::move(onDrop)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<base::Result<std::size_t>> udpConn::readSome(std::span<std::uint8_t> buffer) {
  const std::uint64_t gen = ++readGen_;
  timedOut_ = false;
  deadline_.expires_after(readIdle_);
  // Only the read it was armed for may be cut short: a deadline that fired
  // just as its read completed must not cancel the next one.
  deadline_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->readGen_ != gen) return;
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
  // MSG_TRUNC: the kernel reports the datagram's whole length, so a cut one
  // shows as more bytes than the buffer holds.
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), MSG_TRUNC,
                                                asio::as_tuple(asio::use_awaitable));
  ++readGen_;
  deadline_.cancel();
  if (!ec && n > buffer.size()) {
    if (onDrop_) onDrop_();
    co_return std::size_t{0};
  }
  if (!ec) co_return n;
  if (timedOut_) co_return base::fail(errIOTimeout);
  co_return base::fail(socketError(ec));
}

asio::awaitable<base::Result<void>> udpConn::writeAll(base::ByteView bytes) {
  auto [ec, n] = co_await socket_.async_send(asio::buffer(bytes.data(), bytes.size()),
                                             asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::fail(socketError(ec));
  co_return base::Result<void>();
}

base::Result<void> udpConn::send(base::ByteView bytes) {
  boost::system::error_code ec;
  socket_.send(asio::buffer(bytes.data(), bytes.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return base::fail(errWouldBlock);
  if (ec) return base::fail(socketError(ec));
  return {};
}

void udpConn::close() {
  boost::system::error_code ignored;
  deadline_.cancel();
  socket_.close(ignored);
}

}  // namespace agent::tunnels
