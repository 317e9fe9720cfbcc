// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <variant>

#include "base/done_watch.hpp"
#include "base/http_text.hpp"
#include "base/sprintf.hpp"
#include "base/tls_peer.hpp"
#include "process/close_on_exec.hpp"
#include "sys_error.hpp"

namespace dockerapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteChunk = 64 * 1024;
// A reply head larger than this is refused rather than buffered.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadBuffer = 64 * 1024;

// One connection to the engine.
struct Conn {
  template <class S>
  explicit Conn(S s) : stream(std::move(s)) {}

  std::variant<UnixSocket, tcp::socket, std::unique_ptr<TlsStream>> stream;
  std::shared_ptr<TLSConfig> tlsConfig;  // outlives the TLS stream, which uses its context
  beast::flat_buffer buffer;             // bytes read past the last message
  Clock::time_point idleSince{};
  bool closed = false;

  // Calls `f` with the stream that carries HTTP.
  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit(
        [&](auto& s) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::unique_ptr<TlsStream>>) {
            return f(*s);
          } else {
            return f(s);
          }
        },
        stream);
  }

  int fd() {
    return std::visit(
        [](auto& s) -> int {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::unique_ptr<TlsStream>>) {
            return s->next_layer().native_handle();
          } else {
            return s.native_handle();
          }
        },
        stream);
  }

  // An idle connection on which the engine sent anything, its close
  // included, is of no further use. Asks the kernel without waiting.
  bool quiet() {
    std::uint8_t byte = 0;
    const auto n = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close() {
    if (closed) return;
    closed = true;
    std::visit(
        [](auto& s) {
          error_code ignored;
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::unique_ptr<TlsStream>>) {
            s->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            s->next_layer().close(ignored);
          } else {
            s.shutdown(std::decay_t<decltype(s)>::shutdown_both, ignored);
            s.close(ignored);
          }
        },
        stream);
  }
};

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  State(asio::any_io_executor executor, Endpoint ep, std::shared_ptr<TLSConfig> tlsConfig, Timings t)
      : ex(std::move(executor)), endpoint(std::move(ep)), tls(std::move(tlsConfig)), timings(t), sweep(ex) {}

  asio::any_io_executor ex;
  Endpoint endpoint;
  std::shared_ptr<TLSConfig> tls;
  Timings timings;
  std::deque<std::shared_ptr<Conn>> idle;  // oldest first
  asio::steady_timer sweep;
  bool sweeping = false;
  std::uint64_t sweepRound = 0;

  // The most recently used idle connection that is still quiet.
  std::shared_ptr<Conn> take() {
    while (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      if (!conn->closed && conn->quiet()) return conn;
      conn->close();
    }
    return nullptr;
  }

  void put(std::shared_ptr<Conn> conn) {
    if (conn->closed) return;
    if (idle.size() >= kMaxIdle) {
      idle.front()->close();
      idle.pop_front();
    }
    conn->idleSince = Clock::now();
    idle.push_back(std::move(conn));
    if (!sweeping) armSweep(idle.front()->idleSince + timings.IdleConn);
  }

  // The sweep goes too, so an event loop that only the pool kept busy can end.
  void closeIdle() {
    for (auto& conn : idle) conn->close();
    idle.clear();
    sweep.cancel();
    sweeping = false;
    ++sweepRound;
  }

  void armSweep(Clock::time_point at) {
    sweeping = true;
    sweep.expires_at(at);
    sweep.async_wait([weak = weak_from_this(), round = sweepRound](error_code ec) {
      auto self = weak.lock();
      // A sweep cancelled by closeIdle may end after the next one was armed.
      if (!self || ec || round != self->sweepRound) return;
      self->sweeping = false;
      const auto now = Clock::now();
      auto& list = self->idle;
      while (!list.empty() && list.front()->idleSince + self->timings.IdleConn <= now) {
        list.front()->close();
        list.pop_front();
      }
      if (!list.empty()) self->armSweep(list.front()->idleSince + self->timings.IdleConn);
    });
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> dial(const base::Context& ctx) {
    switch (endpoint.kind) {
      case Endpoint::Kind::Npipe:
        co_return base::fail("npipe yalniz Windows'ta desteklenir");
      case Endpoint::Kind::Unix:
        co_return co_await dialUnix(ctx);
      case Endpoint::Kind::TCP:
        co_return co_await dialTCP(ctx);
    }
    co_return base::fail("unknown endpoint kind");
  }

  // The context's error when it ended, else `err`.
  static base::Error orContext(const base::Context& ctx, std::string_view what, base::Error err) {
    if (ctx.done()) return base::errorf("%s: %w", what, *ctx.err());
    return err;
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialUnix(const base::Context& ctx) {
    const std::string what = "dial unix " + endpoint.path;
    auto conn = std::make_shared<Conn>(UnixSocket(ex));
    auto& sock = std::get<UnixSocket>(conn->stream);
    error_code ec;
    asio::local::stream_protocol::endpoint target;
    try {
      target = asio::local::stream_protocol::endpoint(endpoint.path);
    } catch (const boost::system::system_error& e) {
      co_return base::fail(base::errorf("%s: %w", what, sysError(e.code())));
    }
    sock.open(asio::local::stream_protocol(), ec);
    if (ec) co_return base::fail(base::errorf("%s: socket: %w", what, sysError(ec)));
    process::setCloseOnExec(sock.native_handle());
    base::DoneWatch watch(ctx, ex, [conn] { conn->close(); });
    auto [connectEc] = co_await sock.async_connect(target, kTuple);
    watch.disarm();
    if (connectEc || conn->closed) {
      conn->close();
      co_return base::fail(orContext(ctx, what, base::errorf("%s: connect: %w", what, sysError(connectEc))));
    }
    co_return conn;
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> dialTCP(const base::Context& ctx) {
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const std::string address = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
    const std::string what = "dial tcp " + address;
    tcp::resolver resolver(ex);
    base::DoneWatch resolveWatch(ctx, ex, [&resolver] { resolver.cancel(); });
    auto [resolveEc, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kTuple);
    resolveWatch.disarm();
    if (resolveEc) {
      co_return base::fail(orContext(
          ctx, what, base::Error(base::sprintf("dial tcp: lookup %s: %s", endpoint.host, resolveEc.message()))));
    }
    auto conn = std::make_shared<Conn>(tcp::socket(ex));
    auto& sock = std::get<tcp::socket>(conn->stream);
    base::DoneWatch watch(ctx, ex, [conn] { conn->close(); });
    auto [connectEc, ignored] = co_await asio::async_connect(sock, results, kTuple);
    (void)ignored;
    watch.disarm();
    if (connectEc || conn->closed) {
      conn->close();
      co_return base::fail(orContext(ctx, what, base::errorf("%s: connect: %w", what, sysError(connectEc))));
    }
    process::setCloseOnExec(sock.native_handle());
    error_code noDelay;
    sock.set_option(tcp::no_delay(true), noDelay);
    if (!endpoint.tls) co_return conn;
    co_return co_await handshake(ctx, std::move(conn));
  }

  asio::awaitable<base::Result<std::shared_ptr<Conn>>> handshake(const base::Context& ctx, std::shared_ptr<Conn> conn) {
    if (!tls) {
      auto made = systemTLS();
      if (!made) co_return base::fail(std::move(made.error()));
      tls = std::move(*made);
    }
    conn->tlsConfig = tls;
    auto stream = std::make_unique<TlsStream>(std::move(std::get<tcp::socket>(conn->stream)), tls->context());
    SSL* ssl = stream->native_handle();
    conn->stream = std::move(stream);
    if (auto named = base::ssl::setPeerName(ssl, endpoint.host); !named) {
      conn->close();
      co_return base::fail(std::move(named.error()));
    }
    base::DoneWatch watch(ctx, ex, [conn] { conn->close(); });
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(ex);
    timer.expires_after(timings.TLSHandshake);
    timer.async_wait([timedOut, conn](error_code ec) {
      if (ec) return;
      *timedOut = true;
      conn->close();
    });
    auto [ec] = co_await std::get<std::unique_ptr<TlsStream>>(conn->stream)
                    ->async_handshake(asio::ssl::stream_base::client, kTuple);
    timer.cancel();
    watch.disarm();
    if (!ec && !conn->closed) co_return conn;
    conn->close();
    if (ctx.done()) co_return base::fail(base::errorf("tls handshake: %w", *ctx.err()));
    if (*timedOut) co_return base::fail(base::errorf("tls handshake timeout: %w", base::errDeadlineExceeded));
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      co_return base::fail(base::sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)));
    }
    co_return base::fail(base::sprintf("tls handshake: %s", ec.message()));
  }
};

namespace {

// One request on one connection, from its first byte written to the last
// byte of the reply body.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Conn> conn, std::shared_ptr<Transport::State> pool, base::Context ctx, bool reused)
      : conn_(std::move(conn)), pool_(std::move(pool)), ctx_(std::move(ctx)), reused_(reused) {}

  asio::awaitable<base::Result<Response>> run(const WireRequest& req) {
    watch_.arm(ctx_, pool_->ex, [conn = conn_] { conn->close(); });
    auto written = co_await write(req);
    parser_.emplace();
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kHeaderLimit);
    if (req.method == "HEAD") parser_->skip(true);
    if (conn_->buffer.capacity() < kReadBuffer) conn_->buffer.reserve(kReadBuffer);
    for (;;) {
      auto [ec, n] =
          co_await conn_->with([&](auto& s) { return http::async_read_header(s, conn_->buffer, *parser_, kTuple); });
      (void)n;
      if (parser_->got_some()) gotReply_ = true;
      if (ec || conn_->closed) {
        abandon();
        if (ctx_.done()) co_return base::fail(*ctx_.err());
        // The engine may answer before it read all of a body; only without an answer does the write's error count.
        if (!written) co_return base::fail(std::move(written.error()));
        if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return base::fail("EOF");
        co_return base::fail(sysError(ec));
      }
      const int status = static_cast<int>(parser_->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        parser_.emplace();
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->header_limit(kHeaderLimit);
        continue;
      }
      break;
    }
    Response out;
    out.StatusCode = static_cast<int>(parser_->get().result_int());
    for (const auto& field : parser_->get())
      out.Header[base::canonicalHeaderKey(field.name_string())].emplace_back(field.value());
    if (out.StatusCode == 101) upgraded_ = true;
    if (parser_->is_done()) finish();
    co_return out;
  }

  // Whether a failed run may go again on a fresh connection: a pooled
  // connection that went stale, the engine having answered nothing to a
  // request it may see twice.
  bool retryable(const WireRequest& req) const {
    if (!reused_ || gotReply_ || ctx_.done() || !idempotent(req.method)) return false;
    return !req.body || req.body->rewind();
  }

  asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) {
    if (ended_) co_return ReadResult{0, true};
    if (released_) co_return base::fail("read response body: body closed");
    if (buf.empty()) co_return ReadResult{0, false};
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] =
          co_await conn_->with([&](auto& s) { return http::async_read_some(s, conn_->buffer, *parser_, kTuple); });
      (void)n;
      const std::size_t got = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec || (conn_->closed && !parser_->is_done())) {
        base::Error err = ctx_.done() ? base::errorf("read response body: %w", *ctx_.err())
                                      : base::errorf("read response body: %w", sysError(ec));
        abandon();
        co_return base::fail(std::move(err));
      }
      const bool done = parser_->is_done();
      if (done) finish();
      if (got > 0 || done) co_return ReadResult{got, done};
    }
  }

  void abandon() {
    if (released_) return;
    released_ = true;
    watch_.disarm();
    conn_->close();
  }

 private:
  using Parser = http::response_parser<http::buffer_body>;

  asio::awaitable<base::Result<void>> write(const WireRequest& req) {
    http::request<http::buffer_body> msg;
    msg.method_string(req.method);
    msg.target(req.target);
    msg.version(11);
    const std::string& base = pool_->endpoint.base;
    msg.set(http::field::host, base.substr(base.find("://") + 3));
    for (const auto& [name, value] : req.headers) msg.insert(name, value);
    const std::int64_t declared = req.body ? req.body->size() : 0;
    if (req.body && declared != 0) {
      if (declared > 0) {
        msg.content_length(static_cast<std::uint64_t>(declared));
      } else {
        msg.chunked(true);
      }
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      msg.content_length(0);
    }
    http::request_serializer<http::buffer_body> sr(msg);
    if (!req.body || declared == 0) {
      msg.body().data = nullptr;
      msg.body().more = false;
      auto [ec, n] = co_await conn_->with([&](auto& s) { return http::async_write(s, sr, kTuple); });
      (void)n;
      if (ec) co_return base::fail(base::errorf("write request: %w", sysError(ec)));
      co_return base::Result<void>();
    }
    auto [headEc, headBytes] = co_await conn_->with([&](auto& s) { return http::async_write_header(s, sr, kTuple); });
    (void)headBytes;
    if (headEc) co_return base::fail(base::errorf("write request: %w", sysError(headEc)));
    std::vector<std::uint8_t> chunk(kWriteChunk);
    std::int64_t sent = 0;
    for (;;) {
      std::size_t want = chunk.size();
      if (declared > 0) want = static_cast<std::size_t>(std::min<std::int64_t>(declared - sent, want));
      std::size_t got = 0;
      if (want > 0) {
        auto read = co_await req.body->read(std::span(chunk.data(), want));
        if (!read) {
          conn_->close();
          co_return base::fail(base::errorf("read request body: %w", read.error()));
        }
        got = std::min(*read, want);
      }
      const bool end = got == 0;
      if (end && declared > 0 && sent < declared) {
        conn_->close();
        co_return base::fail(base::sprintf("request body ended after %d of %d declared bytes", sent, declared));
      }
      msg.body().data = got > 0 ? chunk.data() : nullptr;
      msg.body().size = got;
      msg.body().more = !end;
      auto [ec, n] = co_await conn_->with([&](auto& s) { return http::async_write(s, sr, kTuple); });
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return base::fail(base::errorf("write request: %w", sysError(ec)));
      if (end) co_return base::Result<void>();
      sent += static_cast<std::int64_t>(got);
    }
  }

  // The body was read to its end: the connection goes back to the pool when
  // both sides allow it and nothing of the exchange is left on it.
  void finish() {
    ended_ = true;
    if (released_) return;
    const bool reusable =
        !upgraded_ && parser_->keep_alive() && conn_->buffer.size() == 0 && !conn_->closed && !ctx_.done();
    if (!reusable) {
      abandon();
      return;
    }
    released_ = true;
    watch_.disarm();
    pool_->put(conn_);
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Transport::State> pool_;
  base::Context ctx_;
  bool reused_;
  base::DoneWatch watch_;
  std::optional<Parser> parser_;
  bool gotReply_ = false;
  bool upgraded_ = false;
  bool ended_ = false;
  bool released_ = false;
};

class ExchangeBody final : public ResponseBody {
 public:
  explicit ExchangeBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~ExchangeBody() override { close(); }

  asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) override {
    auto exchange = exchange_;
    if (!exchange) co_return base::fail("read response body: body closed");
    co_return co_await exchange->read(buf);
  }
  void close() override {
    if (exchange_) exchange_->abandon();
    exchange_.reset();
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

Transport::Transport(asio::any_io_executor ex, Endpoint endpoint, std::shared_ptr<TLSConfig> tls, Timings timings)
    : state_(std::make_shared<State>(std::move(ex), std::move(endpoint), std::move(tls), timings)) {}

Transport::~Transport() { state_->closeIdle(); }

const Endpoint& Transport::endpoint() const { return state_->endpoint; }

void Transport::closeIdle() { state_->closeIdle(); }

asio::awaitable<base::Result<Response>> Transport::roundTrip(base::Context ctx, WireRequest req) {
  auto state = state_;
  if (ctx.done()) co_return base::fail(*ctx.err());
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn = attempt == 0 ? state->take() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await state->dial(ctx);
      if (!made) co_return base::fail(std::move(made.error()));
      conn = std::move(*made);
    }
    auto exchange = std::make_shared<Exchange>(conn, state, ctx, reused);
    auto res = co_await exchange->run(req);
    if (res) {
      res->Body = std::make_unique<ExchangeBody>(std::move(exchange));
      co_return res;
    }
    if (attempt == 0 && exchange->retryable(req)) continue;
    co_return base::fail(std::move(res.error()));
  }
}

}  // namespace dockerapi
