#include "session_tls.hpp"
#include "link_session_read.hpp"

namespace service::session {

template asio::awaitable<void> serveLink<TlsWS>(std::shared_ptr<Session<TlsWS>>, Server::Impl::LinkSetup);

}  // namespace service::session
