#include "link_session_read.hpp"

namespace service::session {

template asio::awaitable<void> serveLink<PlainWS>(std::shared_ptr<Session<PlainWS>>, Server::Impl::LinkSetup);

}  // namespace service::session
