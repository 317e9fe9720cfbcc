// What becomes of an accepted TCP connection: the link, or one of the
// misbehaviours a test asked for.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server_impl.hpp"

namespace service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads and discards until the peer or the server ends the connection.
asio::awaitable<void> serveSilently(Server::Impl& impl, tcp::socket socket) {
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  const auto closer = impl.addCloser(sock->get_executor(), [sock] {
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
    (void)n;
    if (ec) break;
  }
  impl.removeCloser(closer);
}

// What a plain HTTP server says to a TLS client: its ClientHello read as a
// bad request, and a plain-text answer the client cannot read as TLS.
asio::awaitable<void> answerPlainHTTP(Server::Impl& impl, tcp::socket socket) {
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  const auto closer = impl.addCloser(sock->get_executor(), [sock] {
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  char buf[4096];
  auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
  (void)n;
  if (!ec) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    co_await asio::async_write(*sock, asio::buffer(kAnswer), kTuple);
  }
  boost::system::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
  sock->close(ignored);
  impl.removeCloser(closer);
}

}  // namespace

asio::awaitable<void> serveSocket(Server::Impl& impl, tcp::socket socket) {
  // Control messages are small and each is written on its own: Nagle's wait
  // for an acknowledgement would hold every grant and request back.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    const auto behaviour = impl.takeBehaviour();
    if (behaviour == UpgradeBehaviour::Silent) {
      co_await serveSilently(impl, std::move(socket));
    } else if (behaviour == UpgradeBehaviour::PlainHTTP && impl.ssl) {
      co_await answerPlainHTTP(impl, std::move(socket));
    } else if (impl.ssl) {
      co_await serveTls(impl, std::move(socket));
    } else {
      co_await servePlain(impl, std::move(socket));
    }
  } catch (const std::exception& e) {
    impl.opts.log.error("baglanti hizmeti beklenmedik hata", "hata", e.what());
  }
}

}  // namespace service
