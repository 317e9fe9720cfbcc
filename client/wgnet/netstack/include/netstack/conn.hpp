#pragma once
// One face for stream and datagram connections, whichever network carries
// them: the user-space stack (stack.hpp) or the operating system's sockets
// (os_net.hpp). The share and access code and `pipe` see only this.
//
// Contract of every implementation:
// - Read, Write and Close may come from three tasks at once, on different
//   executors. Each operation completes on the executor of the coroutine that
//   awaits it.
// - Close wakes a waiting Read, Write or Accept with errClosed(); so does the
//   end of the stack under a stack connection.
// - A deadline that passes makes the waiting (and any later) operation fail
//   with errTimeout() without harming the connection: set a later deadline
//   (or none) and it works again. A deadline changed while an operation waits
//   applies to that operation. The default time point means no deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace netstack {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A deadline passed before the operation could complete.
const base::Error& errTimeout();
// The connection, listener or socket was closed (by its user or with its stack).
const base::Error& errClosed();

struct Endpoint {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80".
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

// "host:port" with a literal IP (IPv6 in brackets) and a decimal port.
base::Result<Endpoint> parseEndpoint(std::string_view text);

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads what is there (waiting until something is). 0 means the peer ended
  // its stream; a datagram connection gives one datagram per call, cut to the
  // buffer. `buf` must not be empty.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of `buf` (one datagram on a datagram connection). On a
  // time-out part of it may have been sent.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::byte> buf) = 0;
  // Idempotent: a second Close gives errClosed().
  virtual boost::asio::awaitable<base::Result<void>> Close() = 0;
  // Ends our direction of a stream after what was written (the peer reads the
  // end); reading goes on. Not supported on datagram connections.
  virtual boost::asio::awaitable<base::Result<void>> CloseWrite() = 0;

  virtual void SetDeadline(TimePoint t) = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;

  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> Accept() = 0;
  // Idempotent; wakes a waiting Accept with errClosed().
  virtual boost::asio::awaitable<base::Result<void>> Close() = 0;
  virtual Endpoint Addr() const = 0;
};

struct Datagram {
  std::size_t size = 0;
  Endpoint from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram, cut to the buffer, with its sender.
  virtual boost::asio::awaitable<base::Result<Datagram>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual boost::asio::awaitable<base::Result<std::size_t>> WriteTo(std::span<const std::byte> buf, Endpoint to) = 0;
  virtual boost::asio::awaitable<base::Result<void>> Close() = 0;
  virtual void SetDeadline(TimePoint t) = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  virtual Endpoint LocalAddr() const = 0;
};

}  // namespace netstack
