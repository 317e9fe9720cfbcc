#include "link_session_upgrade.hpp"

namespace service {

boost::asio::awaitable<void> servePlain(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  co_await session::serveUpgrade(std::make_shared<session::Session<session::PlainWS>>(impl, std::move(socket)));
}

}  // namespace service
