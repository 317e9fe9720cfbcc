#include "session_tls.hpp"
#include "link_session_write.hpp"

namespace service::session {

template asio::awaitable<void> writeLoop<TlsWS>(std::shared_ptr<Session<TlsWS>>);

}  // namespace service::session
