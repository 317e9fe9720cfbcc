#pragma once
// The local side of a UDP stream: a connected datagram socket on which one
// read is one datagram and one write is one datagram. Reads end after an
// idle limit, so that a flow whose local target went silent ends.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/duration.hpp"
#include "flow/local_conn.hpp"

namespace agent::tunnels {

// send() found the socket's buffer full; the datagram was not written.
extern const base::Error errWouldBlock;

class udpConn final : public localConn, public std::enable_shared_from_this<udpConn> {
 public:
  // Make it with std::make_shared: the read deadline holds it weakly.
  // `onDrop` counts a datagram the local target sent that readSome dropped.
  udpConn(boost::asio::ip::udp::socket socket, base::Duration readIdle, std::function<void()> onDrop = {});

  // One datagram (an empty one reads as 0); errIOTimeout when none came
  // within the idle limit. A datagram larger than the buffer is never cut
  // and sent on as if it were whole: it is dropped, counted through onDrop,
  // and reads as 0, like an empty one.
  boost::asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) override;
  // One datagram now, without waiting; errWouldBlock when it cannot go at once.
  base::Result<void> send(base::ByteView bytes);
  void close() override;

 private:
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer deadline_;
  const base::Duration readIdle_;
  const std::function<void()> onDrop_;
  std::uint64_t readGen_ = 0;
  bool timedOut_ = false;
};

}  // namespace agent::tunnels
