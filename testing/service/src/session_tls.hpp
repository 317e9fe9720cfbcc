#pragma once
// The link over TLS: the stream kind and its server handshake before the upgrade.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link_session.hpp"

namespace service {
namespace session {

using TlsWS = websocket::stream<beast::ssl_stream<Transport>>;

template <>
struct StreamHandshake<beast::ssl_stream<Transport>> {
  static asio::awaitable<beast::error_code> run(beast::ssl_stream<Transport>& stream) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return ec;
  }
};

}  // namespace session
}  // namespace service
