#pragma once
// The link's opening: connect, TLS when secure, and the WebSocket upgrade.
// Included by link_ws_plain_open.cpp and link_ws_tls_open.cpp only.
#include "link/link_ws.hpp"

namespace agent::link::wslink {

template <class Ws>
asio::awaitable<std::optional<DialFailure>> WsLink<Ws>::open(base::Context parent, const LinkAddress& addr,
                                                             const DialRequest& req) {
  auto [ctx, cancel] = base::withTimeout(parent, req.timings.dial);
  base::DoneWatch watch(ctx, ex_, closer());
  auto failed = [&](std::string_view step, const error_code& ec, TlsFailure tls = TlsFailure::None) {
    if (ctx.done()) return DialFailure{0, TlsFailure::None, base::errorf("%s: %w", step, *ctx.err())};
    return DialFailure{0, tls, stepError(step, ec)};
  };
  const std::string dialStep = base::sprintf("dial tcp %s", addr.hostHeader);

  auto [resolveEc, endpoints] = co_await resolver_.async_resolve(addr.host, addr.port, kTuple);
  if (resolveEc || ctx.done()) co_return failed(dialStep, resolveEc);
  auto& socket = beast::get_lowest_layer(ws_);
  auto [connectEc, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connectEc || ctx.done()) co_return failed(dialStep, connectEc);
  process::setCloseOnExec(socket.native_handle());  // the range connect opens one socket per address itself
  (void)endpoint;
  error_code ignored;
  // A pong or a small batch must not wait for more data to fill a segment.
  socket.set_option(tcp::no_delay(true), ignored);
  // Keep unsent data in our queue rather than the kernel's: an urgent
  // message can overtake only what has not been handed to the socket yet.
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kNotSentLowat), ignored);

  if constexpr (kSecure) {
    SSL* ssl = ws_.next_layer().native_handle();
    if (auto named = setTlsPeerName(ssl, addr.host); !named) {
      co_return DialFailure{0, TlsFailure::Handshake, named.error()};
    }
    auto [tlsEc] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tlsEc || ctx.done()) {
      const long verify = SSL_get_verify_result(ssl);
      const TlsFailure kind = classifyTlsFailure(tlsEc, verify);
      if (!ctx.done() && verify != X509_V_OK && kind != TlsFailure::NotTls && kind != TlsFailure::Handshake) {
        co_return DialFailure{
            0, kind,
            base::Error(base::sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)))};
      }
      co_return failed("tls", tlsEc, kind);
    }
  }

  ws_.set_option(websocket::stream_base::decorator(
      [auth = "Bearer " + req.token, version = req.clientVersion](websocket::request_type& r) {
        r.set(beast::http::field::authorization, auth);
        r.set("X-Tunnel-Client-Version", version);
        r.erase(beast::http::field::user_agent);
      }));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(req.timings.dial);
  if (timeouts.handshake_timeout.count() == 0) timeouts.handshake_timeout = std::chrono::seconds(1);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(req.readLimit);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && !awaitedPong_.empty() && payload == awaitedPong_) {
      pongSeen_ = true;
      awaitedPong_.clear();
      pongWait_.cancel();
    }
  });
  readLimit_ = req.readLimit;

  websocket::response_type res;
  auto [upgradeEc] = co_await ws_.async_handshake(res, addr.hostHeader, addr.target, kTuple);
  if (upgradeEc || ctx.done()) {
    if (upgradeEc == websocket::error::upgrade_declined && !ctx.done()) {
      const int status = static_cast<int>(res.result_int());
      co_return DialFailure{status, TlsFailure::None, base::errorf("websocket upgrade refused: HTTP %d", status)};
    }
    co_return failed("websocket upgrade", upgradeEc);
  }
  co_return std::nullopt;
}

}  // namespace agent::link::wslink
