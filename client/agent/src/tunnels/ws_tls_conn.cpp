#include "tunnels/ws_tls_conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/done_watch.hpp"
#include "base/sprintf.hpp"
#include "flow/tcp_conn.hpp"
#include "link/tls.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class wsTlsConn final : public localConn {
 public:
  wsTlsConn(tcp::socket socket, std::shared_ptr<link::TlsConfig> tls)
      : tls_(std::move(tls)), stream_(std::move(socket), tls_->context()) {}

  ssl::stream<tcp::socket>& stream() { return stream_; }

  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (n > 0) co_return n;
    // A peer that ends without a TLS goodbye has still ended its stream.
    if (ec == ssl::error::stream_truncated) co_return base::fail(errEOF);
    if (ec) co_return base::fail(socketError(ec));
    co_return n;
  }

  asio::awaitable<base::Result<void>> writeAll(base::ByteView bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return base::fail(socketError(ec));
    co_return base::Result<void>();
  }

  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<link::TlsConfig> tls_;  // outlives the stream, which uses its context
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<localConn>>> wsTLSClient(tcp::socket socket,
                                                                      std::shared_ptr<link::TlsConfig> tls,
                                                                      std::string host, base::Context ctx,
                                                                      base::Duration timeout) {
  auto conn = std::make_shared<wsTlsConn>(std::move(socket), std::move(tls));
  SSL* handle = conn->stream().native_handle();
  if (auto named = link::setTlsPeerName(handle, host); !named) {
    conn->close();
    co_return base::fail(named.error());
  }
  const auto bounded = base::withTimeout(ctx, timeout);
  // The executor is fetched apart: g++ 12 mishandles temporaries of a full
  // expression that also suspends.
  const auto ex = co_await asio::this_coro::executor;
  base::DoneWatch guard(bounded.ctx, ex, [conn] { conn->close(); });
  auto [ec] = co_await conn->stream().async_handshake(ssl::stream_base::client, kTuple);
  guard.disarm();
  const bool ended = guard.fired();
  bounded.cancel();
  if (!ec && !ended) co_return std::shared_ptr<localConn>(conn);
  conn->close();
  if (ended) {
    if (ctx.done()) co_return base::fail(*ctx.err());
    co_return base::fail(errIOTimeout);
  }
  if (const long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
    co_return base::fail(base::sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)));
  }
  co_return base::fail(base::sprintf("tls handshake: %s", ec.message()));
}

}  // namespace agent::tunnels
