#include "link_session_write.hpp"

namespace service::session {

template asio::awaitable<void> writeLoop<PlainWS>(std::shared_ptr<Session<PlainWS>>);

}  // namespace service::session
