#pragma once
// The user-space TCP/IP stack: lwIP's core serving one virtual IPv4 interface
// with one local address and an MTU, with TCP dial and listen and UDP on it.
//
// Its packet side is a tun::Device (the WireGuard device reads what the stack
// sends and writes what arrives); its socket side is the connection layer of
// conn.hpp.
//
// Threads: lwIP keeps global state, so there is one live stack per process
// (Create refuses a second). Every lwIP call runs on the stack's own thread
// and executor; callers' coroutines wait on their own executors and are
// resumed there.
//
// Bounds: packets cross between device and stack through two bounded queues
// (full: dropped and counted); lwIP's receive window opens only as readers take
// bytes, so a slow reader stalls its sender instead of growing a queue; UDP
// sockets keep a bounded number of unread datagrams (more: dropped and
// counted); listen backlogs are bounded.
//
// Closing the stack (or its device) removes the interface and aborts every
// connection, listener and socket it made; their users then get errClosed().
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "netstack/conn.hpp"
#include "tun/device.hpp"

namespace netstack {

struct Options {
  // Packets waiting in each direction between device and stack.
  std::size_t packetQueue = 1024;
  // Unread datagrams kept per UDP socket.
  std::size_t udpQueue = 256;
  // Connections waiting for Accept per listener.
  std::uint8_t listenBacklog = 64;
};

struct Counters {
  std::uint64_t inboundDropped = 0;   // device writes that found the inbound queue full
  std::uint64_t outboundDropped = 0;  // stack output that found the outbound queue full
  std::uint64_t udpDropped = 0;       // datagrams that found a socket's queue full
};

class Stack {
 public:
  class Impl;
  explicit Stack(std::shared_ptr<Impl> impl);
  ~Stack();  // closes the stack
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // "tcp" or "udp" to "ip:port". A UDP dial gives a connected datagram Conn.
  boost::asio::awaitable<base::Result<std::shared_ptr<Conn>>> DialContext(base::Context ctx, std::string_view network,
                                                                          std::string_view address);
  // Port 0 picks a random free port.
  boost::asio::awaitable<base::Result<std::shared_ptr<Listener>>> ListenTCP(std::uint16_t port);
  boost::asio::awaitable<base::Result<std::shared_ptr<PacketConn>>> ListenUDP(std::uint16_t port);

  boost::asio::ip::address_v4 Address() const;
  Counters counters() const;
  // Idempotent; waits for the stack thread to end.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct Created {
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<Stack> stack;
};

// Refused while another stack of this process is open.
base::Result<Created> Create(boost::asio::ip::address_v4 address, int mtu, Options options = {});

}  // namespace netstack
