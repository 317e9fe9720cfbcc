#include "origin/http2_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context_asio.hpp"
#include "base/sprintf.hpp"
#include "link/tls.hpp"
#include "origin/h2_event.hpp"
#include "origin/host_port.hpp"

namespace agent::origin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error ioError(const char* what, const boost::system::error_code& ec) {
  return base::Error(base::sprintf("%s: %s", what, ec.message()));
}

class TcpTransport final : public H2Transport {
 public:
  explicit TcpTransport(tcp::socket sock) : sock_(std::move(sock)) {}
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return base::fail(ioError("read", ec));
    co_return n;
  }
  asio::awaitable<base::Result<void>> writeAll(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::fail(ioError("write", ec));
    co_return base::Result<void>();
  }
  void close() override {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  tcp::socket sock_;
};

using TlsStream = ssl::stream<tcp::socket>;

class TlsTransport final : public H2Transport {
 public:
  explicit TlsTransport(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<base::Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) co_return base::fail(ioError("read", ec));
    co_return n;
  }
  asio::awaitable<base::Result<void>> writeAll(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return base::fail(ioError("write", ec));
    co_return base::Result<void>();
  }
  void close() override {
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<TlsStream> stream_;
};


// ":authority" names the port only where it is not the scheme's own.
std::string authorityOf(const Target& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + t.host + "]" : t.host;
  const bool defaultPort = (t.scheme == "http" && t.port == "80") || (t.scheme == "https" && t.port == "443");
  return defaultPort ? host : host + ":" + t.port;
}

// A pooled connection, or word that the origin answered the TLS handshake
// without choosing HTTP/2.
struct Connected {
  std::shared_ptr<H2Connection> conn;
  bool wantsHTTP1 = false;
};

// The connections of one client, shared with the requests in flight so that
// they outlive the client object if they must.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, Dialer dial, bool secure, std::shared_ptr<link::TlsConfig> tls,
       std::shared_ptr<Client> fallback, H2Timings timings)
      : secure_(secure),
        ex_(std::move(ex)),
        dial_(std::move(dial)),
        tls_(std::move(tls)),
        fallback_(std::move(fallback)),
        timings_(timings) {}

  asio::awaitable<base::Result<Response>> send(base::Context ctx, Request req) {
    auto self = shared_from_this();
    const std::string key = joinHostPort(req.url.host, req.url.port);
    if (secure_ && http1Only_.contains(key)) co_return co_await viaHTTP1(std::move(ctx), std::move(req));
    auto got = co_await connection(ctx, req.url, key);
    if (!got) co_return base::fail(std::move(got.error()));
    if (got->wantsHTTP1) co_return co_await viaHTTP1(std::move(ctx), std::move(req));
    auto conn = std::move(got->conn);
    std::string authority = authorityOf(req.url);
    co_return co_await conn->request(std::move(ctx), std::move(req), std::move(authority));
  }

  void closeAll() {
    closed_ = true;
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [key, entry] : entries) {
      if (entry.conn) entry.conn->close();
      if (entry.dialDone) entry.dialDone->notify();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<H2Connection> conn;
    std::shared_ptr<WakeEvent> dialDone;  // set while a dial is in progress
  };

  asio::awaitable<base::Result<Response>> viaHTTP1(base::Context ctx, Request req) {
    if (!fallback_) co_return base::fail("http2: origin does not speak HTTP/2 and no HTTP/1.1 client is set");
    auto fallback = fallback_;
    co_return co_await fallback->send(std::move(ctx), std::move(req));
  }

  // The pooled connection for `key`, dialling one when there is none that
  // takes new requests. Requests arriving during a dial wait for it.
  asio::awaitable<base::Result<Connected>> connection(base::Context ctx, const Target& target, std::string key) {
    for (;;) {
      if (closed_) co_return base::fail("http2: client closed");
      if (ctx.done()) co_return base::fail(*ctx.err());
      if (secure_ && http1Only_.contains(key)) co_return Connected{nullptr, true};
      Entry& entry = entries_[key];
      if (entry.conn && entry.conn->usable()) co_return Connected{entry.conn, false};
      if (entry.dialDone) {
        auto done = entry.dialDone;
        auto ex = ex_;
        std::weak_ptr<WakeEvent> weak = done;
        auto wake = ctx.onCancel([ex, weak] {
          asio::post(ex, [weak] {
            if (auto d = weak.lock()) d->notify();
          });
        });
        co_await done->wait();
        continue;
      }
      auto done = std::make_shared<WakeEvent>(ex_);
      entry.conn.reset();
      entry.dialDone = done;
      auto made = co_await connect(ctx, target, key);
      done->notify();
      if (closed_) {
        if (made && made->conn) made->conn->close();
        co_return base::fail("http2: client closed");
      }
      Entry& after = entries_[key];
      after.dialDone.reset();
      if (!made) co_return base::fail(std::move(made.error()));
      if (made->wantsHTTP1) {
        http1Only_.insert(key);
        entries_.erase(key);
      } else {
        after.conn = made->conn;
      }
      co_return made;
    }
  }

  asio::awaitable<base::Result<Connected>> connect(base::Context ctx, const Target& target, const std::string& key) {
    auto sock = co_await dial_(ctx, key);
    if (!sock) co_return base::fail(std::move(sock.error()));
    // HEADERS, a body chunk and WINDOW_UPDATE frames leave in separate small
    // writes: under Nagle the second would wait for the origin's delayed
    // acknowledgement, some 40 ms.
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    std::unique_ptr<H2Transport> transport;
    if (!secure_) {
      transport = std::make_unique<TcpTransport>(std::move(*sock));
    } else {
      if (!tls_) co_return base::fail("tls: no client configuration");
      auto stream = std::make_unique<TlsStream>(std::move(*sock), tls_->context());
      SSL* native = stream->native_handle();
      if (auto named = link::setTlsPeerName(native, target.host); !named) co_return base::fail(std::move(named.error()));
      static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
      if (SSL_set_alpn_protos(native, kAlpn, sizeof(kAlpn) - 1) != 0) co_return base::fail("tls: ALPN cannot be set");
      auto [hctx, cancel] = base::withTimeout(ctx, timings_.Handshake);
      auto shaken = co_await base::withContext(hctx, stream->async_handshake(ssl::stream_base::client, asio::use_awaitable));
      cancel();
      if (!shaken) {
        const long verify = SSL_get_verify_result(native);
        if (verify != X509_V_OK) {
          co_return base::fail(base::sprintf("tls: handshake with %s: certificate verify failed: %s", target.host,
                                             X509_verify_cert_error_string(verify)));
        }
        co_return base::fail(base::errorf("tls: handshake with %s: %w", target.host, shaken.error()));
      }
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(native, &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") {
        // The HTTP/1.1 client makes its own connection; this one is not reused.
        stream->lowest_layer().close(ignored);
        co_return Connected{nullptr, true};
      }
      transport = std::make_unique<TlsTransport>(std::move(stream));
    }
    auto conn = H2Connection::start(ex_, std::move(transport), timings_);
    if (!conn) co_return base::fail(std::move(conn.error()));
    co_return Connected{std::move(*conn), false};
  }

  bool secure_;
  asio::any_io_executor ex_;
  Dialer dial_;
  std::shared_ptr<link::TlsConfig> tls_;
  std::shared_ptr<Client> fallback_;
  H2Timings timings_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> http1Only_;
  bool closed_ = false;
};

class H2Client final : public Client {
 public:
  explicit H2Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  ~H2Client() override { pool_->closeAll(); }

  asio::awaitable<base::Result<Response>> send(base::Context ctx, Request req) override {
    auto pool = pool_;
    co_return co_await pool->send(std::move(ctx), std::move(req));
  }
  bool http2() const noexcept override { return true; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Client> makeH2CClient(asio::any_io_executor ex, Dialer dial, H2Timings timings) {
  return std::make_shared<H2Client>(std::make_shared<Pool>(std::move(ex), std::move(dial), false, nullptr, nullptr, timings));
}

std::shared_ptr<Client> makeH2TLSClient(asio::any_io_executor ex, Dialer dial, std::shared_ptr<link::TlsConfig> tls,
                                        std::shared_ptr<Client> http1Fallback, H2Timings timings) {
  return std::make_shared<H2Client>(
      std::make_shared<Pool>(std::move(ex), std::move(dial), true, std::move(tls), std::move(http1Fallback), timings));
}

}  // namespace agent::origin
