#include "session_tls.hpp"
#include "link_session_upgrade.hpp"

namespace service {

boost::asio::awaitable<void> serveTls(Server::Impl& impl, boost::asio::ip::tcp::socket socket) {
  co_await session::serveUpgrade(std::make_shared<session::Session<session::TlsWS>>(impl, std::move(socket), *impl.ssl));
}

}  // namespace service
