// The HTTP/2 origin clients against a real HTTP/2 server (nghttpd) over
// cleartext and TLS, and against in-test peers for the HTTP/1.1 fallback and
// a peer that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/sprintf.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nghttpd.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "link/tls.hpp"
#include "origin/http2_client.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using agent::origin::BodyReader;
using agent::origin::BodySource;
using agent::origin::Client;
using agent::origin::H2Timings;
using agent::origin::ReadResult;
using agent::origin::Request;
using agent::origin::Response;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

#define CO_ASSERT(cond)                           \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                    \
  }

const std::string kHello = "hello over http/2\n";
constexpr std::size_t kBigSize = 20u << 20;

// Byte i of the large file, so that every byte is checked without keeping a copy.
std::uint8_t bigByte(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + i / 4093) & 0xff); }

// Runs `body` as a coroutine on a fresh io_context until everything it
// started has ended.
template <class F>
void runAsync(F&& body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        finished = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(finished);
}

// Dials every address on loopback at `port` (the target's own port is
// ignored), counts the dials and notes the last socket's descriptor.
struct LoopbackDialer {
  unsigned short port = 0;
  std::shared_ptr<int> dials = std::make_shared<int>(0);
  std::shared_ptr<int> lastFd = std::make_shared<int>(-1);

  agent::origin::Dialer dialer() const {
    return
        [p = port, d = dials, fd = lastFd](base::Context, std::string) -> asio::awaitable<base::Result<tcp::socket>> {
          ++*d;
          tcp::socket s(co_await asio::this_coro::executor);
          auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), kTuple);
          if (ec) co_return base::fail(ec.message());
          *fd = s.native_handle();
          co_return std::move(s);
        };
  }
};

Request get(std::string scheme, std::string path) {
  Request r;
  r.method = "GET";
  r.url = {std::move(scheme), "localhost", "8443", std::move(path)};
  return r;
}

asio::awaitable<base::Result<std::string>> readAll(BodyReader& body, std::size_t chunk = 16 * 1024) {
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto r = co_await body.read(buf);
    if (!r) co_return base::fail(r.error());
    out.append(reinterpret_cast<const char*>(buf.data()), r->n);
    if (r->eof) co_return out;
  }
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// A request body handed over in pieces with pauses, so the client has to
// wait for the source between frames.
// Hands out its pieces slowly; its end comes only after `endDelay` more.
class SlowSource final : public BodySource {
 public:
  explicit SlowSource(std::vector<std::string> pieces, std::chrono::milliseconds endDelay = {})
      : pieces_(std::move(pieces)), endDelay_(endDelay) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_await sleepFor(20ms);
    if (next_ == pieces_.size()) {
      co_await sleepFor(endDelay_);
      co_return std::size_t{0};
    }
    const std::string& p = pieces_[next_];
    const std::size_t n = std::min(buf.size(), p.size() - off_);
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      ++next_;
      off_ = 0;
    }
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::chrono::milliseconds endDelay_;
  std::size_t next_ = 0;
  std::size_t off_ = 0;
};

std::string bigContent() {
  std::string out(kBigSize, '\0');
  for (std::size_t i = 0; i < kBigSize; ++i) out[i] = static_cast<char>(bigByte(i));
  return out;
}

class H2cTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = fixtures::Nghttpd::unavailable();
    if (!why_.empty()) return;
    auto started = fixtures::Nghttpd::start(
        {.files = {{"hello.txt", kHello}, {"big.bin", bigContent()}}, .trailers = {"x-origin-check: done"}});
    if (started) server_.emplace(std::move(*started));
    else why_ = started.error().text();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
    dial_.port = server_->port();
  }
  static inline std::optional<fixtures::Nghttpd> server_;
  static inline std::string why_;
  LoopbackDialer dial_;
};

TEST_F(H2cTest, GetsAFileWithHeadersAndTrailers) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    EXPECT_TRUE(client->http2());
    // An "https" target still goes over cleartext HTTP/2.
    for (std::string scheme : {"http", "https"}) {
      Request req = get(scheme, "/hello.txt");
      // Fields that HTTP/2 forbids would make the origin refuse the stream;
      // "te: trailers" is the one allowed form of TE.
      req.headers = {{"Te", "trailers"}, {"Connection", "close"}, {"Host", "elsewhere"}, {"Accept", "*/*"}};
      auto resp = co_await client->send(base::Context(), std::move(req));
      CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, 200);
      EXPECT_TRUE(resp->http2);
      EXPECT_EQ(resp->contentLength, static_cast<std::int64_t>(kHello.size()));
      EXPECT_TRUE(resp->headers.contains("Content-Length"));
      EXPECT_TRUE(resp->body->trailers().empty());
      auto body = co_await readAll(*resp->body);
      CO_ASSERT(body.has_value());
      EXPECT_EQ(*body, kHello);
      auto trailers = resp->body->trailers();
      CO_ASSERT(trailers.contains("X-Origin-Check"));
      EXPECT_EQ(trailers["X-Origin-Check"], std::vector<std::string>{"done"});
    }
    auto missing = co_await client->send(base::Context(), get("http", "/nope"));
    CO_ASSERT(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(*dial_.dials, 1);
  });
}

// HEADERS, DATA and WINDOW_UPDATE frames leave in small separate writes; with
// Nagle's algorithm on, one of them would wait for the origin's delayed
// acknowledgement (some 40 ms) whenever the one before is unacknowledged.
TEST_F(H2cTest, TheConnectionSendsSmallWritesWithoutNagle) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    auto resp = co_await client->send(base::Context(), get("http", "/hello.txt"));
    CO_ASSERT(resp.has_value());
    CO_ASSERT(*dial_.lastFd >= 0);
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    CO_ASSERT(::getsockopt(*dial_.lastFd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) == 0);
    EXPECT_NE(noDelay, 0);
  });
}

TEST_F(H2cTest, ManyConcurrentStreamsShareOneConnection) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    constexpr int kStreams = 64;
    int ok = 0;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto resp = co_await client->send(base::Context(), get("http", i % 2 ? "/hello.txt" : "/hello.txt?x=1"));
            if (resp && resp->status == 200) {
              auto body = co_await readAll(*resp->body);
              if (body && *body == kHello) ++ok;
            }
            ++finished;
          },
          asio::detached);
    }
    for (int i = 0; i < 500 && finished < kStreams; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(ok, kStreams);
    EXPECT_EQ(*dial_.dials, 1);
  });
}

TEST_F(H2cTest, StreamsARequestBodyFromItsSource) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    std::string big(200 * 1024, 'b');  // larger than one flow-control window of the origin
    for (std::int64_t declared : {std::int64_t{-1}, std::int64_t{1}}) {
      std::vector<std::string> pieces = {"first,", big, ",last"};
      std::string whole = pieces[0] + pieces[1] + pieces[2];
      Request req = get("http", "/upload");
      req.method = "POST";
      req.headers = {{"Content-Type", "text/plain"}, {"X-Many", "1"}, {"X-Many", "2"}};
      req.contentLength = declared < 0 ? -1 : static_cast<std::int64_t>(whole.size());
      // A declared body is over with its last byte, whenever its source says so.
      req.body = std::make_shared<SlowSource>(pieces, declared < 0 ? 0ms : 60s);
      auto deadline = base::withTimeout(base::Context(), 10s);
      auto resp = co_await client->send(deadline.ctx, std::move(req));
      CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, 200);
      auto body = co_await readAll(*resp->body);
      CO_ASSERT(body.has_value());
      EXPECT_EQ(body->size(), whole.size());
      EXPECT_TRUE(*body == whole);
    }
  });
}

class FailingSource final : public BodySource {
 public:
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      co_return std::size_t{1};
    }
    co_return base::fail("pipe broke");
  }

 private:
  int calls_ = 0;
};

TEST_F(H2cTest, FailingRequestBodyFailsTheRequest) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    Request req = get("http", "/upload");
    req.method = "POST";
    req.body = std::make_shared<FailingSource>();
    auto resp = co_await client->send(base::Context(), std::move(req));
    CO_ASSERT(!resp.has_value());
    EXPECT_NE(resp.error().text().find("pipe broke"), std::string::npos) << resp.error().text();
    // Only the stream failed: the connection still serves.
    auto next = co_await client->send(base::Context(), get("http", "/hello.txt"));
    CO_ASSERT(next.has_value());
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(*dial_.dials, 1);
  });
}

TEST_F(H2cTest, IdleConnectionIsClosedAndReplaced) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H2Timings t;
    t.IdleTimeout = 100ms;
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer(), t);
    for (int i = 0; i < 2; ++i) {
      auto resp = co_await client->send(base::Context(), get("http", "/hello.txt"));
      CO_ASSERT(resp.has_value());
      auto body = co_await readAll(*resp->body);
      CO_ASSERT(body.has_value());
      EXPECT_EQ(*body, kHello);
      resp->body->close();
      co_await sleepFor(300ms);
    }
    EXPECT_EQ(*dial_.dials, 2);
  });
}

// Counts the bytes an origin sends through it, so a test can see how far the
// origin got ahead of a reader that stopped reading.
class CountingRelay {
 public:
  CountingRelay(asio::any_io_executor ex, unsigned short upstream)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), upstream_(upstream) {
    asio::co_spawn(ex, run(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::size_t fromOrigin() const { return *fromOrigin_; }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s->close(ec);
  }

 private:
  asio::awaitable<void> run() {
    auto [ec, down] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    auto up = std::make_shared<tcp::socket>(acceptor_.get_executor());
    auto [cec] = co_await up->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_), kTuple);
    if (cec) co_return;
    auto d = std::make_shared<tcp::socket>(std::move(down));
    sockets_ = {d, up};
    asio::co_spawn(acceptor_.get_executor(), pump(d, up, nullptr), asio::detached);
    asio::co_spawn(acceptor_.get_executor(), pump(up, d, fromOrigin_), asio::detached);
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    std::shared_ptr<std::size_t> count) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      if (count) *count += n;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  unsigned short upstream_;
  std::shared_ptr<std::size_t> fromOrigin_ = std::make_shared<std::size_t>(0);
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

TEST_F(H2cTest, LargeBodyIsPacedByTheReader) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    CountingRelay relay(ex, server_->port());
    LoopbackDialer viaRelay{relay.port()};
    auto client = agent::origin::makeH2CClient(ex, viaRelay.dialer());
    auto resp = co_await client->send(base::Context(), get("http", "/big.bin"));
    CO_ASSERT(resp.has_value());
    EXPECT_EQ(resp->contentLength, static_cast<std::int64_t>(kBigSize));
    std::vector<std::uint8_t> buf(100 * 1000);  // not a power of two: reads end mid-frame
    auto first = co_await resp->body->read(buf);
    CO_ASSERT(first.has_value());
    // A reader that stops holds the origin back: what arrives is bounded by
    // the flow-control window plus what the sockets buffer, far from 20 MiB.
    co_await sleepFor(500ms);
    EXPECT_LT(relay.fromOrigin(), std::size_t{10} << 20);

    std::size_t total = 0;
    bool same = true;
    auto check = [&](const ReadResult& r) {
      for (std::size_t i = 0; i < r.n && same; ++i) same = buf[i] == bigByte(total + i);
      total += r.n;
    };
    check(*first);
    bool eof = first->eof;
    while (!eof) {
      auto r = co_await resp->body->read(buf);
      CO_ASSERT(r.has_value());
      check(*r);
      eof = r->eof;
    }
    EXPECT_EQ(total, kBigSize);
    EXPECT_TRUE(same);
    relay.stop();
  });
}

TEST_F(H2cTest, CancellingOneRequestResetsOnlyItsStream) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2CClient(ex, dial_.dialer());
    auto [ctx, cancel] = base::withCancel(base::Context());
    auto slow = co_await client->send(ctx, get("http", "/big.bin"));
    CO_ASSERT(slow.has_value());
    std::vector<std::uint8_t> buf(4096);
    CO_ASSERT((co_await slow->body->read(buf)).has_value());

    // A reader still at work when the context ends gets an error, not the rest of the body.
    bool readEnded = false;
    base::Result<ReadResult> last;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            last = co_await slow->body->read(buf);
            if (!last || last->eof) break;
            co_await sleepFor(2ms);
          }
          readEnded = true;
        },
        asio::detached);
    co_await sleepFor(50ms);
    cancel();
    for (int i = 0; i < 200 && !readEnded; ++i) co_await sleepFor(10ms);
    CO_ASSERT(readEnded);
    CO_ASSERT(!last.has_value());
    EXPECT_TRUE(last.error().is(base::errCanceled));

    // The connection carries on with other requests.
    auto other = co_await client->send(base::Context(), get("http", "/hello.txt"));
    CO_ASSERT(other.has_value());
    auto body = co_await readAll(*other->body);
    CO_ASSERT(body.has_value());
    EXPECT_EQ(*body, kHello);
    EXPECT_EQ(*dial_.dials, 1);

    // A context that ends before the request fails the send.
    auto [gone, cancelGone] = base::withCancel(base::Context());
    cancelGone();
    auto refused = co_await client->send(gone, get("http", "/hello.txt"));
    EXPECT_FALSE(refused.has_value());
  });
}

// A peer that takes the connection and never says anything.
TEST(H2Health, SilentPeerIsDroppedAfterUnansweredPing) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> held;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto [ec, s] = co_await acceptor.async_accept(kTuple);
          if (!ec) held.emplace(std::move(s));
        },
        asio::detached);
    H2Timings t;
    t.PingAfter = 100ms;
    t.PingTimeout = 150ms;
    LoopbackDialer d{acceptor.local_endpoint().port()};
    auto client = agent::origin::makeH2CClient(ex, d.dialer(), t);
    auto [ctx, cancel] = base::withTimeout(base::Context(), 10s);
    const auto start = std::chrono::steady_clock::now();
    auto resp = co_await client->send(ctx, get("http", "/"));
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT(!resp.has_value());
    EXPECT_NE(resp.error().text().find("ping"), std::string::npos) << resp.error().text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    cancel();
    acceptor.close();
    held.reset();
  });
}

// nghttpd over TLS with a certificate from a test CA, serving hello.txt.
class TlsNghttpd {
 public:
  static base::Result<TlsNghttpd> start() {
    const auto program = fixtures::findProgram("nghttpd");
    if (program.empty()) return base::fail(fixtures::Nghttpd::unavailable());
    auto dir = fixtures::TempDir::create("h2-tls-origin");
    if (!dir) return base::fail(dir.error());
    std::filesystem::create_directory(*dir / "www");
    if (auto w = fixtures::writeFile(*dir / "www/hello.txt", kHello, 0644); !w) return base::fail(w.error());
    if (auto w = fixtures::writeServerFiles(dir->path()); !w) return base::fail(w.error());
    auto port = fixtures::freeLoopbackPort();
    if (!port) return base::fail(port.error());
    auto child = fixtures::ChildProcess::start(
        {.program = program,
         .args = {"--address=127.0.0.1", "-d", (*dir / "www").string(), "--trailer=x-origin-check: done",
                  std::to_string(*port), (*dir / "server.key").string(), (*dir / "server.crt").string()},
         .stderrPath = *dir / "stderr.log"});
    if (!child) return base::fail(child.error());
    TlsNghttpd n(std::move(*dir), *port, std::move(*child));
    if (auto up = fixtures::awaitPort(*port, 10s); !up) {
      return base::fail(base::errorf("nghttpd: %v: %s", up.error(), fixtures::readTextFile(*n.dir_ / "stderr.log")));
    }
    return n;
  }
  std::uint16_t port() const { return port_; }
  std::filesystem::path caFile() const { return *dir_ / "ca.crt"; }

 private:
  TlsNghttpd(fixtures::TempDir dir, std::uint16_t port, fixtures::ChildProcess child)
      : dir_(std::move(dir)), port_(port), child_(std::move(child)) {}
  std::optional<fixtures::TempDir> dir_;
  std::uint16_t port_;
  fixtures::ChildProcess child_;
};

class H2TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = TlsNghttpd::start();
    if (!started) {
      why_ = started.error().text();
      return;
    }
    server_.emplace(std::move(*started));
    // The system trust store reads this; it stands for the machine's roots.
    ::setenv("SSL_CERT_FILE", server_->caFile().c_str(), 1);
    auto tls = agent::link::setupTLS("");
    if (tls) tls_ = *tls;
    else why_ = tls.error().text();
  }
  static void TearDownTestSuite() {
    server_.reset();
    tls_.reset();
  }
  void SetUp() override {
    if (!server_ || !tls_) GTEST_SKIP() << why_;
    dial_.port = server_->port();
  }
  static inline std::optional<TlsNghttpd> server_;
  static inline std::shared_ptr<agent::link::TlsConfig> tls_;
  static inline std::string why_;
  LoopbackDialer dial_;
};

// Stands in for the pooled HTTP/1.1 client: records what it was sent.
class FakeHTTP1 final : public Client {
 public:
  class Empty final : public BodyReader {
   public:
    asio::awaitable<base::Result<ReadResult>> read(std::span<std::uint8_t>) override { co_return ReadResult{0, true}; }
    agent::origin::HeaderMap trailers() const override { return {}; }
    void close() override {}
  };
  asio::awaitable<base::Result<Response>> send(base::Context, Request req) override {
    seen.push_back(req.method + " " + req.url.scheme + "://" + req.url.host + ":" + req.url.port + req.url.target);
    Response r;
    r.status = 299;
    r.body = std::make_unique<Empty>();
    co_return r;
  }
  bool http2() const noexcept override { return false; }
  std::vector<std::string> seen;
};

TEST_F(H2TlsTest, GetsAFileOverTLS) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fallback = std::make_shared<FakeHTTP1>();
    auto client = agent::origin::makeH2TLSClient(ex, dial_.dialer(), tls_, fallback);
    for (int i = 0; i < 2; ++i) {
      auto resp = co_await client->send(base::Context(), get("https", "/hello.txt"));
      CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, 200);
      EXPECT_TRUE(resp->http2);
      auto body = co_await readAll(*resp->body);
      CO_ASSERT(body.has_value());
      EXPECT_EQ(*body, kHello);
      EXPECT_EQ(resp->body->trailers()["X-Origin-Check"], std::vector<std::string>{"done"});
    }
    EXPECT_EQ(*dial_.dials, 1);
    EXPECT_TRUE(fallback->seen.empty());
  });
}

TEST_F(H2TlsTest, RefusesAPeerWhoseCertificateNamesAnotherHost) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = agent::origin::makeH2TLSClient(ex, dial_.dialer(), tls_, std::make_shared<FakeHTTP1>());
    Request req = get("https", "/hello.txt");
    req.url.host = "elsewhere.test";
    auto resp = co_await client->send(base::Context(), std::move(req));
    CO_ASSERT(!resp.has_value());
    EXPECT_NE(resp.error().text().find("verify"), std::string::npos) << resp.error().text();
  });
}

// A TLS origin that offers only HTTP/1.1 in the handshake.
class Http1OnlyTlsServer {
 public:
  Http1OnlyTlsServer(asio::any_io_executor ex, const fixtures::CertPair& cert)
      : ctx_(asio::ssl::context::tls_server), acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain(asio::buffer(cert.certPem));
    ctx_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static constexpr unsigned char kHttp11[] = "http/1.1";
          for (unsigned int i = 0; i + 1 <= inlen;) {
            const unsigned len = in[i];
            if (i + 1 + len <= inlen && len == 8 && std::memcmp(in + i + 1, kHttp11, 8) == 0) {
              *out = in + i + 1;
              *outlen = 8;
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    asio::co_spawn(ex, run(), asio::detached);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int handshakes = 0;
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (!hec) ++handshakes;
    }
  }
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
};

TEST_F(H2TlsTest, OriginWithoutHTTP2GoesToTheHTTP1Client) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ca = fixtures::TestCA::create();
    CO_ASSERT(ca.has_value());
    auto cert = ca->issueServer();
    CO_ASSERT(cert.has_value());
    // This CA is not the one in SSL_CERT_FILE: trust it through its own file.
    auto dir = fixtures::TempDir::create("h2-alpn");
    CO_ASSERT(dir.has_value());
    CO_ASSERT(fixtures::writeFile(*dir / "ca.crt", ca->certPem()).has_value());
    auto tls = agent::link::setupTLS((*dir / "ca.crt").string());
    CO_ASSERT(tls.has_value());

    Http1OnlyTlsServer server(ex, *cert);
    LoopbackDialer d{server.port()};
    auto fallback = std::make_shared<FakeHTTP1>();
    auto client = agent::origin::makeH2TLSClient(ex, d.dialer(), *tls, fallback);
    for (const char* path : {"/first", "/second?q=1"}) {
      auto resp = co_await client->send(base::Context(), get("https", path));
      CO_ASSERT(resp.has_value());
      EXPECT_EQ(resp->status, 299);
      EXPECT_FALSE(resp->http2);
    }
    EXPECT_EQ(fallback->seen,
              (std::vector<std::string>{"GET https://localhost:8443/first", "GET https://localhost:8443/second?q=1"}));
    // The host is remembered: the second request made no handshake of its own.
    co_await sleepFor(100ms);
    EXPECT_EQ(*d.dials, 1);
    EXPECT_EQ(server.handshakes, 1);
    server.stop();
  });
}

}  // namespace
