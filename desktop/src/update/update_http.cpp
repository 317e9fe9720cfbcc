#include "update/update_http.hpp"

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
#include <cstdlib>
#include <vector>

#include "base/base64.hpp"
#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "support/https_target.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

UpdateGetError connectErr(std::string text) { return {UpdateGetStage::Connect, base::Error(std::move(text))}; }

// Host and port of "host:port", "[v6]:port" or a bare host (port 80, the proxy's scheme being http).
std::pair<std::string, std::string> splitProxy(const std::string& hostPort) {
  if (hostPort.starts_with("[")) {
    const auto close = hostPort.find(']');
    std::string host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':')
      return {host, hostPort.substr(close + 2)};
    return {host, "80"};
  }
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return {hostPort, "80"};
  return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

asio::awaitable<std::optional<UpdateGetError>> dial(beast::tcp_stream& tcpLayer, std::string host, std::string port,
                                                    std::chrono::milliseconds limit) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  tcpLayer.expires_after(limit);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return connectErr(base::sprintf("dial tcp %s:%s: %s", host, port, rec.message()));
  auto [cec, ep] = co_await tcpLayer.async_connect(results, kTuple);
  (void)ep;
  if (cec) co_return connectErr(base::sprintf("dial tcp %s:%s: %s", host, port, cec.message()));
  co_return std::nullopt;
}

// A CONNECT through the proxy to the target; the TLS session then runs inside the tunnel.
asio::awaitable<std::optional<UpdateGetError>> tunnel(beast::tcp_stream& tcpLayer, HttpsTarget t, ProxyChoice proxy,
                                                      UpdateGetLimits limits) {
  auto [host, port] = splitProxy(proxy.hostPort);
  if (auto err = co_await dial(tcpLayer, host, port, limits.dial)) co_return err;
  const std::string authority =
      t.host.find(':') != std::string::npos ? "[" + t.host + "]:" + t.port : t.host + ":" + t.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.userInfo.empty())
    req.set(http::field::proxy_authorization, "Basic " + base::encodeBase64(base::asBytes(proxy.userInfo)));
  tcpLayer.expires_after(limits.headers);
  auto [wec, wn] = co_await http::async_write(tcpLayer, req, kTuple);
  (void)wn;
  if (wec) co_return connectErr(base::sprintf("proxy: %s", wec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(tcpLayer, buf, parser, kTuple);
  (void)rn;
  if (rec) co_return connectErr(base::sprintf("proxy: %s", rec.message()));
  if (parser.get().result_int() != 200)
    co_return connectErr(base::sprintf("proxy CONNECT: HTTP %d", static_cast<int>(parser.get().result_int())));
  co_return std::nullopt;
}

struct Exchange {
  HttpsTarget target;
  UpdateGetLimits limits;
  std::optional<ProxyChoice> proxy;
  const std::function<bool(const UpdateGetHead&)>* onHead;
  const std::function<bool(std::span<const std::uint8_t>)>* onBody;
};

asio::awaitable<std::optional<UpdateGetError>> exchange(Stream& stream, Exchange x) {
  auto& tcpLayer = beast::get_lowest_layer(stream);
  const HttpsTarget& t = x.target;
  if (x.proxy) {
    if (auto err = co_await tunnel(tcpLayer, t, *x.proxy, x.limits)) co_return err;
  } else if (auto err = co_await dial(tcpLayer, t.host, t.port, x.limits.dial)) {
    co_return err;
  }

  tcpLayer.expires_after(x.limits.tls);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return connectErr(base::sprintf("tls: %s", hec.message()));

  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::user_agent, "quarno-desktop");
  tcpLayer.expires_after(x.limits.headers);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  (void)wn;
  if (wec) co_return connectErr(base::sprintf("yazilamadi: %s", wec.message()));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(boost::none);  // the caller bounds what it keeps
  auto [hrec, hn] = co_await http::async_read_header(stream, buf, parser, kTuple);
  (void)hn;
  if (hrec) co_return connectErr(base::sprintf("yanit okunamadi: %s", hrec.message()));
  tcpLayer.expires_never();

  UpdateGetHead head{static_cast<int>(parser.get().result_int()), std::nullopt};
  if (auto len = parser.content_length()) head.contentLength = *len;
  if (!(*x.onHead)(head)) co_return std::nullopt;

  std::vector<std::uint8_t> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [rec, rn] = co_await http::async_read_some(stream, buf, parser, kTuple);
    (void)rn;
    if (rec && rec != http::error::need_buffer)
      co_return UpdateGetError{UpdateGetStage::Body, base::Error(base::sprintf("govde okunamadi: %s", rec.message()))};
    const std::size_t n = chunk.size() - parser.get().body().size;
    if (n > 0 && !(*x.onBody)(std::span<const std::uint8_t>(chunk.data(), n))) co_return std::nullopt;
  }
  co_return std::nullopt;
}

bool hostExempt(std::string_view host, std::string_view noProxy) {
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    std::string_view e = base::trimSpace(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.starts_with(".")) e.remove_prefix(1);
    if (host == e) return true;
    if (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace

std::optional<ProxyChoice> proxyFor(std::string_view host,
                                    const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto first = [&](const char* a, const char* b) -> std::string {
    auto v = getenv(a);
    if (!v || v->empty()) v = getenv(b);
    return v ? *v : std::string();
  };
  std::string proxy = first("https_proxy", "HTTPS_PROXY");
  if (proxy.empty()) return std::nullopt;
  if (hostExempt(host, first("no_proxy", "NO_PROXY"))) return std::nullopt;
  std::string_view rest = proxy;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  ProxyChoice out;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    out.userInfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  out.hostPort = std::string(rest);
  if (out.hostPort.empty()) return std::nullopt;
  return out;
}

std::optional<UpdateGetError> updateGet(const base::Context& ctx, std::string_view url, const UpdateGetLimits& limits,
                                        const std::function<bool(const UpdateGetHead&)>& onHead,
                                        const std::function<bool(std::span<const std::uint8_t>)>& onBody) {
  auto target = parseHttpsURL(url);
  if (!target) return connectErr(target.error().text());
  if (ctx.done()) return UpdateGetError{UpdateGetStage::Connect, *ctx.err()};

  Exchange x{*target, limits, std::nullopt, &onHead, &onBody};
  if (limits.proxyFromEnv) {
    x.proxy = proxyFor(target->host, [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
  }

  ssl::context tls = verifyingClientContext();
  asio::io_context ioc{1};
  Stream stream(ioc, tls);
  expectPeer(stream.native_handle(), target->host);

  std::optional<std::optional<UpdateGetError>> out;
  asio::co_spawn(ioc, exchange(stream, std::move(x)), [&out](std::exception_ptr e, std::optional<UpdateGetError> r) {
    if (e)
      out = connectErr("istek basarisiz");
    else
      out = std::move(r);
  });
  // The whole exchange's limit, and the caller's context, close the socket:
  // a close, unlike a cancel, also fails the reads not yet started.
  asio::steady_timer whole(ioc);
  bool timedOut = false;
  if (limits.whole.count() > 0) {
    whole.expires_after(limits.whole);
    whole.async_wait([&](boost::system::error_code wec) {
      if (wec) return;
      timedOut = true;
      beast::get_lowest_layer(stream).close();
    });
  }
  auto reg = ctx.onCancel([&ioc, &stream] { asio::post(ioc, [&stream] { beast::get_lowest_layer(stream).close(); }); });
  while (!out && ioc.run_one() > 0) {
  }
  whole.cancel();
  ioc.poll();
  reg.reset();
  if (!out) return connectErr("istek basarisiz");
  if (*out && timedOut) (*out)->err = base::Error("istek zaman asimina ugradi");
  return std::move(*out);
}

}  // namespace desktop
