#include "session_tls.hpp"
#include "link_session_http.hpp"

namespace service::session {

template asio::awaitable<void> refuse<TlsWS>(Session<TlsWS>&, int, unsigned);
template asio::awaitable<void> answerDevice<TlsWS>(Session<TlsWS>&, const http::request<http::string_body>&);
template asio::awaitable<void> sendFileRoute<TlsWS>(Session<TlsWS>&, const FileRoute&);

}  // namespace service::session
