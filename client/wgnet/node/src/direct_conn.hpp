#pragma once
// The node's one UDP socket for direct paths. It carries three kinds of
// datagrams, told apart by their first bytes: STUN answers to our own binding
// requests, sealed discovery packets (handed to the path manager), and
// WireGuard packets from sources the path manager has verified (handed to the
// relay bind as coming from that peer). Everything else is dropped silently.
//
//   auto dc = directConn::open(log, allowLoopback);      // socket only
//   auto pm = std::make_shared<pathMgr>(cfg);            // its sendUDP calls dc->sendTo
//   (*dc)->start(pm, deliver);                           // the read loop starts
//   auto [eps, symmetric] = co_await (*dc)->gather(ctx, servers);
//   (*dc)->Close();
//
// Threads: the read loop runs on a thread of its own and never waits on an
// executor; sendTo is safe from any thread and never blocks. stunQuery,
// resolveSTUN and gather are coroutines that resume on the caller's executor.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {

class pathMgr;

namespace detail {

class directConn : public std::enable_shared_from_this<directConn> {
 public:
  // A WireGuard packet from a verified source, as from the peer `peer`. The
  // callee copies it and must not block.
  using Deliver = std::function<void(const wireguard::IpAddr& peer, base::ByteView packet)>;

  struct Gathered {
    std::vector<std::string> endpoints;  // "a.b.c.d:port" or "[v6]:port", sorted, no duplicates
    bool symmetric = false;              // two STUN servers saw different mappings
  };

  // A dual-stack UDP socket on every local address and a port the system
  // picks (IPv4 only where IPv6 is off), close-on-exec, non-blocking.
  static base::Result<std::shared_ptr<directConn>> open(base::Logger log, bool allowLoopback);
  ~directConn();
  directConn(const directConn&) = delete;
  directConn& operator=(const directConn&) = delete;

  // Starts the read loop. Once per socket, before any datagram is read.
  void start(std::shared_ptr<pathMgr> pm, Deliver deliver);
  // The first call ends the read loop (joining its thread) and closes the
  // socket; later calls do nothing. Waiting STUN queries end with an error.
  void Close();

  // One datagram; counted in TxPkts when sent. A full socket buffer is a
  // failed send, not a wait.
  base::Result<void> sendTo(const wireguard::AddrPort& to, base::ByteView datagram);

  // The address the STUN server `server` saw us at: three tries of 600 ms,
  // then "stun yaniti yok"; the context's error when it ends first.
  boost::asio::awaitable<base::Result<wireguard::AddrPort>> stunQuery(base::Context ctx, wireguard::AddrPort server);
  // The socket's port on each usable interface address, at most eight.
  std::vector<wireguard::AddrPort> localCandidates() const;
  // "host:port" texts to addresses; a text that does not parse or resolve
  // within 3 s is left out.
  boost::asio::awaitable<std::vector<wireguard::AddrPort>> resolveSTUN(base::Context ctx,
                                                                       std::vector<std::string> servers);
  // Local candidates and what each STUN server saw (2.5 s each).
  boost::asio::awaitable<Gathered> gather(base::Context ctx, std::vector<std::string> servers);

  std::uint16_t localPort() const;

  // Tests only: received datagrams are ignored and sends report success
  // without sending.
  std::atomic<bool> blackhole{false};
  std::atomic<std::int64_t> RxPkts{0};  // WireGuard packets from verified sources
  std::atomic<std::int64_t> TxPkts{0};  // datagrams sent

  struct impl;
  // Public for make_shared only.
  explicit directConn(std::unique_ptr<impl> p);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace detail
}  // namespace wgnet
