#pragma once
// One link served over a WebSocket stream of either kind: the upgrade
// request and its checks, the hello exchange, the test's sends and the record
// of everything the agent sends. The definitions live in link_session_write,
// link_session_read, link_session_http and link_session_upgrade, each
// instantiated once per stream kind in a file of its own: Beast's coroutines
// are heavy to compile, and one file per part keeps each compile short and
// lets them run in parallel.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <type_traits>
#include <vector>

#include "base/sprintf.hpp"
#include "cork_stream.hpp"
#include "file_route.hpp"
#include "hello_ack.hpp"
#include "protocol/envelope.hpp"
#include "server_impl.hpp"
#include "upgrade_check.hpp"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace session {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::size_t kMaxCloseReason = 123;  // what fits in a close frame
// Message bytes the writer gathers into one write at most.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

using Transport = CorkStream<beast::tcp_stream>;

// The cork under the WebSocket (and TLS) layers of a link stream.
template <class Stream>
Transport& transportOf(Stream& stream) {
  if constexpr (std::is_same_v<Stream, Transport>)
    return stream;
  else
    return transportOf(stream.next_layer());
}

// The step between accepting TCP and reading the upgrade request: nothing
// for plain TCP; the TLS unit specialises it with the server handshake.
template <class Stream>
struct StreamHandshake {
  static asio::awaitable<beast::error_code> run(Stream&) { co_return beast::error_code{}; }
};

template <class WS>
struct Session : std::enable_shared_from_this<Session<WS>> {
  template <class... Args>
  Session(Server::Impl& impl, Args&&... args)
      : impl(impl), ws(std::forward<Args>(args)...), wake(impl.ioc), pingTimer(impl.ioc) {}

  Server::Impl& impl;
  WS ws;
  asio::steady_timer wake;       // wakes the writer when the queue gets an item
  asio::steady_timer pingTimer;  // the periodic ping
  std::deque<Outgoing> queue;
  bool stopped = false;
  bool closeStarted = false;
  std::shared_ptr<Connection::State> state;
  // Set once the ack went out: this link serves the public side.
  std::shared_ptr<pub::LinkRoutes> routes;

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  void stop() {
    stopped = true;
    wake.cancel();
    pingTimer.cancel();
  }

  // On the I/O thread. Takes the item now: a failure is told at once.
  void push(Outgoing item) {
    if (stopped) {
      item.finish(base::fail("baglanti kapali"));
      return;
    }
    if (item.kind == Outgoing::Kind::Drop) {
      // Not queued: a drop must work even while a write is stuck.
      closeSocket();
      item.finish({});
      return;
    }
    if (item.kind == Outgoing::Kind::Freeze) {
      transportOf(ws.next_layer()).freeze();
      item.finish({});
      return;
    }
    queue.push_back(std::move(item));
    wake.cancel();
  }
};

using PlainWS = websocket::stream<Transport>;

// Writes the queue in batches until the link stops (link_session_write.hpp).
template <class WS>
asio::awaitable<void> writeLoop(std::shared_ptr<Session<WS>> s);

// The hello, the scripted answer, then every message until the link ends
// (link_session_read.hpp).
template <class WS>
asio::awaitable<void> serveLink(std::shared_ptr<Session<WS>> s, Server::Impl::LinkSetup setup);

// The plain HTTP answers on the link's port (link_session_http.hpp): a refused
// upgrade, a browser sign-in request, a prepared file download.
template <class WS>
asio::awaitable<void> refuse(Session<WS>& s, int status, unsigned version);
template <class WS>
asio::awaitable<void> answerDevice(Session<WS>& s, const http::request<http::string_body>& req);
template <class WS>
asio::awaitable<void> sendFileRoute(Session<WS>& s, const FileRoute& route);

// From the accepted socket to the end of the link (link_session_upgrade.hpp).
template <class WS>
asio::awaitable<void> serveUpgrade(std::shared_ptr<Session<WS>> s);

}  // namespace session
}  // namespace service
