#include "link/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/done_watch.hpp"
#include "base/sprintf.hpp"
#include "link/link.hpp"
#include "process/close_on_exec.hpp"

namespace agent::link {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the probe holds open; closed by the context's end or when it is done.
struct probeConn {
  explicit probeConn(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
  void close() {
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
  }
  tcp::resolver resolver;
  tcp::socket socket;
};

}  // namespace

asio::awaitable<base::Result<base::Duration>> probe(base::Context ctx, std::string addr,
                                                    std::shared_ptr<const TlsConfig> tls) {
  auto parsed = parseLinkURL(linkURL(addr, tls == nullptr));
  if (!parsed) co_return base::fail(std::move(parsed.error()));
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<probeConn>(ex);
  base::DoneWatch watch(ctx, ex, [conn] { conn->close(); });
  auto failed = [&](std::string_view step, const boost::system::error_code& ec) {
    conn->close();
    if (ctx.done()) return base::fail(base::errorf("%s: %w", step, *ctx.err()));
    return base::fail(base::Error(base::sprintf("%s: %s", step, ec.message())));
  };
  const std::string dialStep = base::sprintf("dial tcp %s", parsed->hostHeader);

  auto [resolveEc, endpoints] = co_await conn->resolver.async_resolve(parsed->host, parsed->port, kTuple);
  if (resolveEc || ctx.done()) co_return failed(dialStep, resolveEc);
  auto [connectEc, endpoint] = co_await asio::async_connect(conn->socket, endpoints, kTuple);
  (void)endpoint;
  if (connectEc || ctx.done()) co_return failed(dialStep, connectEc);
  process::setCloseOnExec(conn->socket.native_handle());

  if (tls) {
    asio::ssl::stream<tcp::socket&> stream(conn->socket, tls->context());
    if (auto named = setTlsPeerName(stream.native_handle(), parsed->host); !named) {
      conn->close();
      co_return base::fail(std::move(named.error()));
    }
    auto [tlsEc] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tlsEc || ctx.done()) co_return failed("tls", tlsEc);
  }
  const base::Duration took = std::chrono::steady_clock::now() - started;
  watch.disarm();
  conn->close();
  co_return took;
}

}  // namespace agent::link
