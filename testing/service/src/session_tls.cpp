#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link_session.hpp"

namespace service {
namespace session {

template <>
struct StreamHandshake<beast::ssl_stream<Transport>> {
  static asio::awaitable<beast::error_code> run(beast::ssl_stream<Transport>& stream) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    co_return ec;
  }
};

}  // namespace session

boost::asio::awaitable<void> serveTls(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  using TlsWS = websocket::stream<beast::ssl_stream<session::Transport>>;
  co_await session::serveUpgrade(std::make_shared<session::Session<TlsWS>>(impl, std::move(socket), *impl.ssl));
}

}  // namespace service
