#include "link_session_http.hpp"

namespace service::session {

template asio::awaitable<void> refuse<PlainWS>(Session<PlainWS>&, int, unsigned);
template asio::awaitable<void> answerDevice<PlainWS>(Session<PlainWS>&, const http::request<http::string_body>&);
template asio::awaitable<void> sendFileRoute<PlainWS>(Session<PlainWS>&, const FileRoute&);

}  // namespace service::session
