#pragma once
// Moving connections and datagrams between two sides: a local listener or
// UDP socket and whatever a dial function reaches (a share through the node,
// or a local service for a share we serve).
//
//   co_spawn(ex, wgnet::ServeTCP(ctx, listener, dial, {}), detached);
//
// Every function here runs on the awaiting coroutine's executor, which must
// run one handler at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "netstack/conn.hpp"

namespace wgnet {

// What a server of shares adds to the forwarders: who may come in, and a
// record of every connection by the client it serves, so that a narrower
// allow list or a stopped share can close them. Every member may be empty.
struct ServeHooks {
  std::optional<base::Logger> log;       // the process's logger when empty
  std::string name;                      // the listener in warnings; its address when empty
  std::chrono::nanoseconds dialLimit{};  // zero: the forwarder's own limit
  // Asked for every connection and datagram before anything is dialled.
  std::function<bool(const netstack::Endpoint& client)> admit;
  // Both connections of a pipe, or a flow's far side, with the client they
  // serve; false (the server stopped) closes them.
  std::function<bool(const std::shared_ptr<netstack::Conn>& conn, const netstack::Endpoint& client)> track;
  std::function<void(const netstack::Conn* conn)> untrack;
};

using DialFunc = std::function<boost::asio::awaitable<base::Result<std::shared_ptr<netstack::Conn>>>(base::Context)>;
using DialErrFunc = std::function<void(const base::Error&)>;

// Connections (or UDP flows) of one listener at a time: with the stack's
// buffers (up to about 2 MiB per connection) a full listener holds about
// 2 GiB at worst, and a local client cannot take every descriptor.
inline constexpr std::int64_t kMaxConnsPerListener = 1024;

// The back-off of one accept loop: 5 ms doubling to 1 s, and at most one
// warning per 10 s with the number of failures not logged since.
struct acceptRetry {
  std::chrono::nanoseconds delay{};
  std::chrono::steady_clock::time_point lastWarn{};
  bool warned = false;
  std::int64_t suppressed = 0;

  std::chrono::nanoseconds next(const base::Logger* log, std::string_view name, const base::Error& err,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
};

// Copies both ways until both directions ended (each ending its
// destination's write side), then closes both.
boost::asio::awaitable<void> pipe(std::shared_ptr<netstack::Conn> a, std::shared_ptr<netstack::Conn> b);

// Each accepted connection is piped to what `dial` reaches (the dial gets
// 20 s); a failed dial closes the client and goes to `onErr`. At most
// `maxConns` connections at a time; further ones are closed at once. Ends,
// closing the listener, when `ctx` ends.
boost::asio::awaitable<void> ServeTCP(base::Context ctx, std::shared_ptr<netstack::Listener> listener, DialFunc dial,
                                      DialErrFunc onErr, std::int64_t maxConns = kMaxConnsPerListener);
boost::asio::awaitable<void> ServeTCP(base::Context ctx, std::shared_ptr<netstack::Listener> listener, DialFunc dial,
                                      DialErrFunc onErr, std::int64_t maxConns,
                                      std::shared_ptr<const ServeHooks> hooks);
// One flow per client address, dialled on its first datagram (10 s); a flow
// ends when both sides were quiet for `idle`. At most `maxFlows` flows at a
// time; datagrams of further clients are dropped. Ends, closing the socket,
// when `ctx` ends.
boost::asio::awaitable<void> ServeUDP(base::Context ctx, std::shared_ptr<netstack::PacketConn> socket, DialFunc dial,
                                      DialErrFunc onErr, std::chrono::nanoseconds idle = std::chrono::seconds(60),
                                      std::int64_t maxFlows = kMaxConnsPerListener);
boost::asio::awaitable<void> ServeUDP(base::Context ctx, std::shared_ptr<netstack::PacketConn> socket, DialFunc dial,
                                      DialErrFunc onErr, std::chrono::nanoseconds idle, std::int64_t maxFlows,
                                      std::shared_ptr<const ServeHooks> hooks);

// Up to five tries of `open`, waiting 100, 200, 400 and 800 ms between them;
// the last failure, or the context's error while waiting.
template <class T>
boost::asio::awaitable<base::Result<T>> retryListen(base::Context ctx,
                                                    std::function<boost::asio::awaitable<base::Result<T>>()> open);
boost::asio::awaitable<base::Result<std::shared_ptr<netstack::Listener>>> listenRetry(base::Context ctx,
                                                                                      std::string network,
                                                                                      std::string address);
boost::asio::awaitable<base::Result<std::shared_ptr<netstack::PacketConn>>> listenPacketRetry(base::Context ctx,
                                                                                              std::string network,
                                                                                              std::string address);

namespace detail {
// True when `d` passed, false when `ctx` ended first.
boost::asio::awaitable<bool> sleepFor(base::Context ctx, std::chrono::nanoseconds d);
}  // namespace detail

template <class T>
boost::asio::awaitable<base::Result<T>> retryListen(base::Context ctx,
                                                    std::function<boost::asio::awaitable<base::Result<T>>()> open) {
  std::chrono::nanoseconds wait = std::chrono::milliseconds(100);
  for (int attempt = 1;; ++attempt) {
    auto got = co_await open();
    if (got || attempt == 5) co_return got;
    if (!co_await detail::sleepFor(ctx, wait)) co_return base::fail(*ctx.err());
    wait = std::min<std::chrono::nanoseconds>(wait * 2, std::chrono::seconds(1));
  }
}

}  // namespace wgnet
