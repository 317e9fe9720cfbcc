#pragma once
// The public side of stream tunnels: a visitor's raw TCP connection on the
// port of a "tcp://" or "subnet:" tunnel becomes a stream through the link,
// and each new visitor address on the UDP port of a "udp://" tunnel becomes a
// datagram flow. Everything here lives on the server's I/O thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "protocol/tunnels.hpp"
#include "server_impl.hpp"

namespace service::pub {

inline constexpr std::size_t kStreamRead = 64 * 1024;  // one read from a visitor, one frame to the agent

// What a tunnel's public port speaks: "tcp" for raw and subnet targets,
// "udp" for datagram targets, else "http".
std::string_view publicKindOf(std::string_view target);

// One stream of a link as its routes see it.
class StreamPeer {
 public:
  virtual ~StreamPeer() = default;
  virtual void acked(const protocol::StreamAck& ack) = 0;
  virtual void data(base::ByteView payload) = 0;
  virtual void window(std::int64_t increment) = 0;
  // The agent sent "stream_close".
  virtual void closedByAgent() = 0;
  virtual void linkLost() = 0;
};

// The streams of one link: messages of the agent about them never reach the
// test's await calls.
struct StreamRoutes {
  std::map<std::uint64_t, std::shared_ptr<StreamPeer>> streams;
  std::set<std::uint64_t> retired;
  std::deque<std::uint64_t> retiredOrder;

  // Takes a message about one of these streams; false leaves it to others.
  bool deliver(const Message& m);
  void linkClosed();
  void forget(std::uint64_t id);
};

// Serves the visitors of one public listener of kind "tcp" or "udp".
boost::asio::awaitable<void> publicStreamAcceptLoop(Server::Impl& impl, std::size_t listener);
boost::asio::awaitable<void> publicDatagramLoop(Server::Impl& impl, std::size_t listener);

}  // namespace service::pub
