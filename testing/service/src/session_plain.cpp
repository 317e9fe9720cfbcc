#include "link_session.hpp"

namespace service {

boost::asio::awaitable<void> servePlain(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  using PlainWS = websocket::stream<session::Transport>;
  co_await session::serveUpgrade(std::make_shared<session::Session<PlainWS>>(impl, std::move(socket)));
}

}  // namespace service
