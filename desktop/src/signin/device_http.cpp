#include "signin/device_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "base/sprintf.hpp"
#include "support/https_target.hpp"

namespace desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Stream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<base::Result<std::string>> exchange(Stream& stream, HttpsTarget t, std::string body,
                                                    DeviceHTTPLimits limits) {
  auto& tcpLayer = beast::get_lowest_layer(stream);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  tcpLayer.expires_after(limits.dial);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return base::fail(base::sprintf("dial tcp %s: %s", t.hostHeader, rec.message()));
  auto [cec, ep] = co_await tcpLayer.async_connect(results, kTuple);
  (void)ep;
  if (cec) co_return base::fail(base::sprintf("dial tcp %s: %s", t.hostHeader, cec.message()));

  tcpLayer.expires_after(limits.tls);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return base::fail(base::sprintf("tls: %s", hec.message()));

  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "quarno-desktop");
  req.body() = std::move(body);
  req.prepare_payload();
  tcpLayer.expires_after(limits.headers);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) co_return base::fail(base::sprintf("yazilamadi: %s", wec.message()));

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(limits.bodyMax);
  auto [hrec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  (void)hn;
  // A Content-Length over the bound is refused with the head already.
  if (hrec == http::error::body_limit) co_return base::fail(errAnswerTooLarge);
  if (hrec) co_return base::fail(base::sprintf("yanit okunamadi: %s", hrec.message()));
  auto [brec, bn] = co_await http::async_read(stream, buf, parser, kTuple);
  (void)bn;
  if (brec == http::error::body_limit) co_return base::fail(errAnswerTooLarge);
  if (brec) co_return base::fail(base::sprintf("yanit okunamadi: %s", brec.message()));
  co_return std::move(parser.get().body());
}

}  // namespace

const base::Error errAnswerTooLarge = base::Error::named("yanit cok buyuk");

base::Result<std::string> postJSON(const base::Context& ctx, std::string_view url, std::string body,
                                   const DeviceHTTPLimits& limits) {
  auto target = parseHttpsURL(url);
  if (!target) return base::fail(target.error());
  if (ctx.done()) return base::fail(*ctx.err());

  ssl::context tls = verifyingClientContext();
  asio::io_context ioc{1};
  Stream stream(ioc, tls);
  expectPeer(stream.native_handle(), target->host);

  std::optional<base::Result<std::string>> out;
  asio::co_spawn(ioc, exchange(stream, *target, std::move(body), limits),
                 [&out](std::exception_ptr e, base::Result<std::string> r) {
                   if (e)
                     out = base::fail("istek basarisiz");
                   else
                     out = std::move(r);
                 });
  // The whole exchange's limit, and the caller's context, close the socket.
  asio::steady_timer whole(ioc, limits.request);
  bool timedOut = false;
  whole.async_wait([&](boost::system::error_code wec) {
    if (wec) return;
    timedOut = true;
    beast::get_lowest_layer(stream).cancel();
  });
  auto reg =
      ctx.onCancel([&ioc, &stream] { asio::post(ioc, [&stream] { beast::get_lowest_layer(stream).cancel(); }); });
  while (!out && ioc.run_one() > 0) {
    if (out) whole.cancel();
  }
  whole.cancel();
  ioc.poll();
  reg.reset();
  if (!out) return base::fail("istek basarisiz");
  if (!*out && timedOut) return base::fail("istek zaman asimina ugradi");
  if (!*out && ctx.done()) return base::fail(*ctx.err());
  return std::move(*out);
}

}  // namespace desktop
