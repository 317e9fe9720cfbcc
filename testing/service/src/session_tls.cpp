#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link_session.hpp"

namespace service {
namespace session {

template <>
struct StreamHandshake<beast::ssl_stream<beast::tcp_stream>> {
  static asio::awaitable<beast::error_code> run(beast::ssl_stream<beast::tcp_stream>& stream) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return ec;
  }
};

}  // namespace session

boost::asio::awaitable<void> serveTls(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  co_await session::serveUpgrade(std::make_shared<session::Session<TlsWS>>(impl, std::move(socket), *impl.ssl));
}

}  // namespace service
