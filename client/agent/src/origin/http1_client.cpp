// The pooled HTTP/1.1 origin client. The only translation unit of the agent
// that instantiates Beast's HTTP client side.
#include "origin/http1_client.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/done_watch.hpp"
#include "base/sprintf.hpp"
#include "origin/request_rules.hpp"

namespace agent::origin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Request bodies go out in pieces of at most this size.
constexpr std::size_t kWriteChunk = 64 * 1024;
// A response head larger than this is refused rather than buffered.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// Beast reads at most the read buffer's spare capacity per call; left at its
// head-sized capacity, a body would come in pieces of about 1 KiB, and every
// piece would become a frame of its own on the link.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// One connection to an origin, plain or TLS on the dialled socket.
struct Conn {
  Conn(asio::any_io_executor executor, tcp::socket socket, std::string poolKey)
      : ex(std::move(executor)), plain(std::move(socket)), key(std::move(poolKey)) {}

  asio::any_io_executor ex;
  std::shared_ptr<link::TlsConfig> tlsConfig;  // outlives `tls`, which uses its context
  tcp::socket plain;                           // moved into `tls` for "https"
  std::unique_ptr<TlsStream> tls;
  std::string key;
  beast::flat_buffer buffer;  // bytes read past the last message
  Clock::time_point idleSince{};
  bool idle = false;
  bool closed = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

  // An idle connection on which the origin sent anything, its close
  // included, is of no further use. Asks the kernel without waiting.
  bool quiet() {
    std::uint8_t byte = 0;
    const auto n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close() {
    if (closed) return;
    closed = true;
    idle = false;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

// Idle keep-alive connections by scheme, host and port. Used on the
// executor only; how many it may keep, it asks of a budget that other pools
// may share. One timer serves the whole pool: it fires when the oldest idle
// connection expires, and connections coming and going cost no timer or
// reactor operation of their own.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, const HTTP1Timings& timings, std::shared_ptr<idleBudget> budget)
      : idleTimeout_(timings.IdleConn),
        trustIdle_(timings.TrustIdle),
        sweep_(std::move(ex)),
        budget_(std::move(budget)) {}
  ~Pool() { closeAll(); }

  // The most recently used idle connection for `key` that is still quiet, or
  // none. A connection idle for less than TrustIdle is taken unchecked unless
  // `check`: a request that could not be retried on a fresh connection always
  // asks the kernel first.
  std::shared_ptr<Conn> take(const std::string& key, bool check) {
    auto it = idle_.find(key);
    while (it != idle_.end()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      const bool last = it->second.empty();
      if (last) idle_.erase(it);
      budget_->release(key);
      conn->idle = false;
      if (!conn->closed && ((!check && Clock::now() - conn->idleSince < trustIdle_) || conn->quiet())) return conn;
      conn->close();
      if (last) break;
    }
    return nullptr;
  }

  void put(std::shared_ptr<Conn> conn) {
    if (conn->closed) return;
    if (shutDown_) {
      conn->close();
      return;
    }
    auto verdict = budget_->reserve(conn->key);
    if (verdict == idleBudget::verdict::allFull && closeOldest()) {
      // The place just given back may have gone to another pool meanwhile;
      // then this connection is the one that goes.
      verdict = budget_->reserve(conn->key);
    }
    if (verdict != idleBudget::verdict::kept) {
      conn->close();
      return;
    }
    conn->idle = true;
    conn->idleSince = Clock::now();
    idle_[conn->key].push_back(std::move(conn));
    if (!sweeping_) armSweep(Clock::now() + idleTimeout_);
  }

  // Closes every idle connection and, from now on, every one handed back.
  void shutDown() {
    shutDown_ = true;
    closeAll();
  }

  void closeAll() {
    for (auto& [key, list] : idle_) {
      for (auto& conn : list) {
        conn->close();
        budget_->release(key);
      }
    }
    idle_.clear();
    sweep_.cancel();
  }

 private:
  void armSweep(Clock::time_point at) {
    sweeping_ = true;
    sweep_.expires_at(at);
    sweep_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeping_ = false;
      if (!ec) self->sweep();
    });
  }

  // Closes what has been idle too long and waits for the next one to expire.
  void sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      // Oldest first: each list is in the order the connections came back.
      while (!list.empty() && list.front()->idleSince + idleTimeout_ <= now) {
        list.front()->close();
        list.pop_front();
        budget_->release(it->first);
      }
      if (list.empty()) {
        it = idle_.erase(it);
        continue;
      }
      const auto expires = list.front()->idleSince + idleTimeout_;
      if (!next || expires < *next) next = expires;
      ++it;
    }
    if (next && !shutDown_) armSweep(*next);
  }

  // Whether this pool had a connection to give up. With the budget shared,
  // the oldest of this pool goes, not necessarily the agent's oldest.
  bool closeOldest() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) oldest = it;
    }
    if (oldest == idle_.end()) return false;
    oldest->second.front()->close();
    oldest->second.pop_front();
    budget_->release(oldest->first);
    if (oldest->second.empty()) idle_.erase(oldest);
    return true;
  }

  std::chrono::nanoseconds idleTimeout_;
  std::chrono::nanoseconds trustIdle_;
  asio::steady_timer sweep_;
  std::shared_ptr<idleBudget> budget_;
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle_;
  bool sweeping_ = false;
  bool shutDown_ = false;
};

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The Host field: the port only when it is not the scheme's own.
std::string hostField(const Target& t) {
  const bool defaultPort = (t.scheme == "http" && t.port == "80") || (t.scheme == "https" && t.port == "443");
  return defaultPort ? bracketed(t.host) : bracketed(t.host) + ":" + t.port;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool sendsZeroLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// A request target goes on the request line as it is: no white space or control bytes.
bool safeTarget(std::string_view target) {
  return !target.empty() &&
         std::none_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; });
}

// One request on one connection, from the first byte written to the last
// byte of the response body.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Conn> conn, std::shared_ptr<Pool> pool, base::Context ctx, HTTP1Timings timings,
           bool reused)
      : conn_(std::move(conn)),
        pool_(std::move(pool)),
        ctx_(std::move(ctx)),
        timings_(timings),
        reused_(reused),
        headTimer_(conn_->ex) {}

  // Sends the request and reads the response head.
  asio::awaitable<base::Result<Response>> run(const Request& req) {
    watch_.arm(ctx_, conn_->ex, [conn = conn_] { conn->close(); });
    if (conn_->tls) co_return co_await runOn(*conn_->tls, req);
    co_return co_await runOn(conn_->plain, req);
  }

  // Whether a failed run may be tried again on a fresh connection: the pooled
  // connection went stale, the origin saw nothing it could have acted on.
  bool retryable(const Request& req) const {
    if (!reused_ || ctx_.done() || headTimedOut_ || bodyFailed_ || gotResponseBytes_) return false;
    // Asio hands a write to the kernel as soon as it starts, so only a write
    // never started, or one that ended having sent nothing, left the origin untouched.
    if (!writeStarted_ || (writeDone_ && bytesWritten_ == 0)) return true;
    return idempotent(req.method) && !bodyTouched_;
  }

  asio::awaitable<base::Result<ReadResult>> readBody(std::span<std::uint8_t> buf) {
    if (bodyEnded_) co_return ReadResult{0, true};
    if (released_) co_return base::fail("read response body: body closed");
    if (conn_->tls) co_return co_await readBodyOn(*conn_->tls, buf);
    co_return co_await readBodyOn(conn_->plain, buf);
  }

  bool completeWithin(std::size_t limit) const {
    if (bodyEnded_) return true;
    if (released_ || !parser_ || parser_->chunked()) return false;
    const auto left = parser_->content_length_remaining();
    return left && *left <= limit && *left <= conn_->buffer.size();
  }

  // Gives the connection up without reuse.
  void abandon() {
    if (released_) return;
    released_ = true;
    watch_.disarm();
    conn_->close();
  }

 private:
  using Parser = http::response_parser<http::buffer_body>;

  template <class Stream>
  asio::awaitable<base::Result<Response>> runOn(Stream& stream, const Request& req) {
    http::request<http::buffer_body> msg;
    msg.method_string(req.method);
    msg.target(req.url.target.empty() ? "/" : req.url.target);
    msg.version(11);
    for (const auto& [name, value] : req.headers) msg.insert(name, value);
    // The framing and the host are ours, whatever the caller passed.
    msg.erase(http::field::content_length);
    msg.erase(http::field::transfer_encoding);
    msg.erase(http::field::connection);
    msg.set(http::field::host, hostField(req.url));
    std::shared_ptr<BodySource> body;
    std::int64_t declared = -1;
    if (req.body && req.contentLength != 0) {
      body = req.body;
      declared = req.contentLength;
      if (declared > 0) {
        msg.content_length(static_cast<std::uint64_t>(declared));
      } else {
        msg.chunked(true);
      }
    } else if (sendsZeroLength(req.method)) {
      msg.content_length(0);
    }

    if (body) {
      // The body may still be coming while the answer does: both directions at once.
      asio::co_spawn(conn_->ex, writeRequest(shared_from_this(), stream, std::move(msg), std::move(body), declared),
                     asio::detached);
    } else {
      co_await writeRequest(shared_from_this(), stream, std::move(msg), nullptr, declared);
    }

    const bool head = req.method == "HEAD";
    // Room for a whole small answer: read with less, its head and body would
    // come in several reads and leave on the link as several frames.
    if (conn_->buffer.capacity() < kBodyReadSize) conn_->buffer.reserve(kBodyReadSize);
    for (;;) {
      parser_.emplace();
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      parser_->header_limit(kHeaderLimit);
      if (head) parser_->skip(true);
      auto [ec, n] = co_await http::async_read_header(stream, conn_->buffer, *parser_, kTuple);
      (void)n;
      if (parser_->got_some()) gotResponseBytes_ = true;
      if (ec || conn_->closed) {
        auto err = headError(ec);
        abandon();
        co_return base::fail(std::move(err));
      }
      const int status = static_cast<int>(parser_->get().result_int());
      // Interim answers (100 Continue and the like) are not the response.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    headDone_ = true;
    headTimer_.cancel();

    auto& res = parser_->get();
    Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      out.headers[canonicalHeaderKey(field.name_string())].emplace_back(field.value());
    }
    stripResponseHopByHop(out.headers);
    if (out.status < 200 || out.status == 204 || out.status == 304) {
      out.contentLength = 0;
    } else if (parser_->chunked()) {
      out.contentLength = -1;
    } else if (auto length = parser_->content_length();
               length && *length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.contentLength = static_cast<std::int64_t>(*length);
    }
    if (out.status == 101) upgraded_ = true;
    // Without a body the connection is free as soon as the head is in.
    if (parser_->is_done()) finishBody();
    co_return out;
  }

  base::Error headError(const error_code& ec) const {
    if (ctx_.done()) return base::errorf("read response head: %w", *ctx_.err());
    if (headTimedOut_) return base::errorf("timeout awaiting response headers: %w", base::errDeadlineExceeded);
    if (writeErr_) return *writeErr_;
    if (ec == http::error::end_of_stream) return base::Error("read response head: connection closed by origin");
    return base::Error(base::sprintf("read response head: %s", ec ? ec.message() : "connection closed"));
  }

  template <class Stream>
  static asio::awaitable<void> writeRequest(std::shared_ptr<Exchange> self, Stream& stream,
                                            http::request<http::buffer_body> msg, std::shared_ptr<BodySource> body,
                                            std::int64_t declared) {
    http::request_serializer<http::buffer_body> sr(msg);
    if (self->conn_->closed) co_return;
    self->writeStarted_ = true;
    if (!body) {
      msg.body().data = nullptr;
      msg.body().more = false;
      auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
      self->bytesWritten_ += n;
      self->writeEnded(ec);
      co_return;
    }
    auto [headEc, headBytes] = co_await http::async_write_header(stream, sr, kTuple);
    self->bytesWritten_ += headBytes;
    if (headEc) {
      self->writeEnded(headEc);
      co_return;
    }
    std::vector<std::uint8_t> chunk(kWriteChunk);
    std::int64_t sent = 0;
    for (;;) {
      std::size_t want = chunk.size();
      if (declared >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(declared - sent, want));
      std::size_t got = 0;
      if (want > 0) {
        self->bodyTouched_ = true;
        auto read = co_await body->read(std::span(chunk.data(), want));
        if (!read) {
          self->bodyFailed(base::errorf("read request body: %w", read.error()));
          co_return;
        }
        got = std::min(*read, want);
      }
      if (got == 0 && declared >= 0 && sent < declared) {
        self->bodyFailed(
            base::Error(base::sprintf("request body ended after %d of %d declared bytes", sent, declared)));
        co_return;
      }
      // A declared body's last bytes end the message in the same write: a
      // closing write of its own could still be pending when the answer
      // arrives, which would then find the exchange unfinished and give the
      // connection up.
      const bool end = got == 0 || (declared >= 0 && sent + static_cast<std::int64_t>(got) == declared);
      if (self->conn_->closed) co_return;
      msg.body().data = got > 0 ? chunk.data() : nullptr;
      msg.body().size = got;
      msg.body().more = !end;
      auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
      self->bytesWritten_ += n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec || end) {
        // The body source is let go now, so its writer learns that no more is read.
        body.reset();
        self->writeEnded(ec);
        co_return;
      }
      sent += static_cast<std::int64_t>(got);
    }
  }

  void writeEnded(const error_code& ec) {
    writeDone_ = true;
    if (ec && !conn_->closed) {
      // The origin may already have answered and closed; the head read
      // decides, and reports this error when no answer comes.
      writeErr_ = base::Error(base::sprintf("write request: %s", ec.message()));
    }
    if (!headDone_ && !conn_->closed) armHeadTimer();
  }

  void bodyFailed(base::Error err) {
    writeDone_ = true;
    bodyFailed_ = true;
    writeErr_ = std::move(err);
    conn_->close();
  }

  void armHeadTimer() {
    headTimer_.expires_after(timings_.ResponseHeader);
    headTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->headDone_) return;
      self->headTimedOut_ = true;
      self->conn_->close();
    });
  }

  template <class Stream>
  asio::awaitable<base::Result<ReadResult>> readBodyOn(Stream& stream, std::span<std::uint8_t> buf) {
    auto& parser = *parser_;
    if (buf.empty()) co_return ReadResult{0, false};
    if (conn_->buffer.capacity() < kBodyReadSize) conn_->buffer.reserve(kBodyReadSize);
    for (;;) {
      auto& body = parser.get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await http::async_read_some(stream, conn_->buffer, parser, kTuple);
      (void)n;
      const std::size_t got = buf.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      // A TLS origin whose body runs to the connection's end may close
      // without a TLS goodbye; the body still ended there.
      if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
        error_code eofEc;
        parser.put_eof(eofEc);
        ec = eofEc;
      }
      if (ec || (conn_->closed && !parser.is_done())) {
        base::Error err = ctx_.done() ? base::errorf("read response body: %w", *ctx_.err())
                                      : base::Error(base::sprintf("read response body: %s",
                                                                  ec ? ec.message() : "connection closed"));
        abandon();
        co_return base::fail(std::move(err));
      }
      const bool done = parser.is_done();
      if (done) finishBody();
      if (got > 0 || done) co_return ReadResult{got, done};
    }
  }

  // The body was read to its end: the connection goes back to the pool when
  // both sides allow it and nothing of the exchange is left on it.
  void finishBody() {
    bodyEnded_ = true;
    if (released_) return;
    const bool reusable = writeDone_ && !writeErr_ && !upgraded_ && parser_->keep_alive() &&
                          conn_->buffer.size() == 0 && !conn_->closed && !ctx_.done();
    if (!reusable) {
      abandon();
      return;
    }
    released_ = true;
    watch_.disarm();
    // The read buffer stays for the next exchange unless something made it
    // grow beyond the usual size.
    if (conn_->buffer.capacity() > kBodyReadSize) conn_->buffer.shrink_to_fit();
    pool_->put(conn_);
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Pool> pool_;
  base::Context ctx_;
  HTTP1Timings timings_;
  bool reused_;
  base::DoneWatch watch_;
  asio::steady_timer headTimer_;
  std::optional<Parser> parser_;
  std::optional<base::Error> writeErr_;
  std::size_t bytesWritten_ = 0;
  bool writeStarted_ = false;
  bool writeDone_ = false;
  bool bodyTouched_ = false;
  bool bodyFailed_ = false;
  bool headDone_ = false;
  bool headTimedOut_ = false;
  bool gotResponseBytes_ = false;
  bool upgraded_ = false;
  bool bodyEnded_ = false;
  bool released_ = false;
};

class HTTP1Body final : public BodyReader {
 public:
  explicit HTTP1Body(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  ~HTTP1Body() override { close(); }

  asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t> buf) override {
    auto exchange = exchange_;
    if (!exchange) co_return base::fail("read response body: body closed");
    co_return co_await exchange->readBody(buf);
  }
  HeaderMap trailers() const override { return {}; }
  bool completeWithin(std::size_t limit) const override { return exchange_ && exchange_->completeWithin(limit); }
  void close() override {
    if (exchange_) exchange_->abandon();
    exchange_.reset();
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

class HTTP1Client final : public Client, public std::enable_shared_from_this<HTTP1Client> {
 public:
  HTTP1Client(asio::any_io_executor ex, Dialer dial, std::shared_ptr<link::TlsConfig> tls, HTTP1Timings timings,
              std::shared_ptr<idleBudget> budget)
      : ex_(std::move(ex)),
        dial_(std::move(dial)),
        tls_(std::move(tls)),
        timings_(timings),
        pool_(std::make_shared<Pool>(ex_, timings, std::move(budget))) {}
  ~HTTP1Client() override { pool_->shutDown(); }

  asio::awaitable<base::Result<Response>> send(base::Context ctx, Request req) override {
    auto self = shared_from_this();
    if (req.url.scheme != "http" && req.url.scheme != "https") {
      co_return base::fail(base::sprintf("unsupported protocol scheme %q", req.url.scheme));
    }
    if (!isHTTPToken(req.method)) co_return base::fail(base::sprintf("invalid method %q", req.method));
    if (!req.url.target.empty() && !safeTarget(req.url.target)) {
      co_return base::fail(base::sprintf("invalid request target %q", req.url.target));
    }
    for (const auto& [name, value] : req.headers) {
      if (!isHTTPToken(name) || !isSafeFieldText(value)) {
        co_return base::fail(base::sprintf("invalid header field %q", name));
      }
    }
    if (ctx.done()) co_return base::fail(*ctx.err());
    const std::string key = req.url.scheme + "://" + bracketed(req.url.host) + ":" + req.url.port;
    const bool replayable = idempotent(req.method) && !req.body;
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = attempt == 0 ? pool_->take(key, !replayable) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        auto made = co_await connect(ctx, req.url, key);
        if (!made) co_return base::fail(made.error());
        conn = std::move(*made);
      }
      auto exchange = std::make_shared<Exchange>(conn, pool_, ctx, timings_, reused);
      auto res = co_await exchange->run(req);
      if (res) {
        res->body = std::make_unique<HTTP1Body>(exchange);
        co_return res;
      }
      if (attempt == 0 && exchange->retryable(req)) continue;
      co_return base::fail(res.error());
    }
  }

  bool http2() const noexcept override { return false; }

 private:
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> connect(const base::Context& ctx, const Target& url,
                                                               const std::string& key) {
    std::string address = bracketed(url.host) + ":" + url.port;
    auto socket = co_await dial_(ctx, std::move(address));
    if (!socket) co_return base::fail(socket.error());
    auto conn = std::make_shared<Conn>(ex_, std::move(*socket), key);
    error_code ignored;
    conn->plain.set_option(tcp::no_delay(true), ignored);
    if (url.scheme != "https") co_return conn;

    if (!tls_) {
      conn->close();
      co_return base::fail("https origin: no TLS configuration");
    }
    conn->tlsConfig = tls_;
    conn->tls = std::make_unique<TlsStream>(std::move(conn->plain), tls_->context());
    SSL* ssl = conn->tls->native_handle();
    if (auto named = link::setTlsPeerName(ssl, url.host); !named) {
      conn->close();
      co_return base::fail(named.error());
    }
    base::DoneWatch watch(ctx, conn->ex, [conn] { conn->close(); });
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(ex_);
    timer.expires_after(timings_.TLSHandshake);
    timer.async_wait([timedOut, conn](error_code ec) {
      if (ec) return;
      *timedOut = true;
      conn->close();
    });
    auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    timer.cancel();
    watch.disarm();
    if (!ec && !conn->closed) co_return conn;

    conn->close();
    if (ctx.done()) co_return base::fail(base::errorf("tls handshake: %w", *ctx.err()));
    if (*timedOut) co_return base::fail(base::errorf("tls handshake timeout: %w", base::errDeadlineExceeded));
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      co_return base::fail(
          base::sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)));
    }
    co_return base::fail(base::sprintf("tls handshake: %s", ec.message()));
  }

  asio::any_io_executor ex_;
  Dialer dial_;
  std::shared_ptr<link::TlsConfig> tls_;
  HTTP1Timings timings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<Client> makeHTTP1Client(asio::any_io_executor ex, Dialer dial, std::shared_ptr<link::TlsConfig> tls,
                                        HTTP1Timings timings, std::shared_ptr<idleBudget> budget) {
  if (!budget) budget = std::make_shared<idleBudget>(kHTTP1MaxIdleConns, kHTTP1MaxIdleConnsPerHost);
  return std::make_shared<HTTP1Client>(std::move(ex), std::move(dial), std::move(tls), timings, std::move(budget));
}

}  // namespace agent::origin
