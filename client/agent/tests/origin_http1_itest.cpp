// The pooled HTTP/1.1 origin client against small origins on loopback, plain
// and TLS, run on one io_context like the agent.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/sprintf.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "link/tls.hpp"
#include "origin/http1_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace agent::origin;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a test origin hands its handler for one request.
struct OriginCall {
  http::request<http::string_body> req;
  int conn = 0;   // connection number, from 1
  int index = 0;  // request number on that connection, from 1
  std::function<asio::awaitable<bool>(std::string)> write;
  // Returns once the client closed the connection (or sent more bytes).
  std::function<asio::awaitable<void>()> waitPeerClose;
};
// Returns whether the connection stays open for another request.
using Handler = std::function<asio::awaitable<bool>(OriginCall&)>;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// Polls until `done` holds or `limit` passed; returns whether it holds.
asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleepFor(5ms);
  }
  co_return true;
}

// A loopback HTTP/1.1 origin that counts what it sees.
class TestOrigin : public std::enable_shared_from_this<TestOrigin> {
 public:
  int connections = 0;   // accepted
  int closedByPeer = 0;  // connections the client ended (seen by a read or a write)
  int tlsFailures = 0;   // handshakes that failed
  std::vector<OriginCall> requests;
  std::vector<std::string> serverNames;  // SNI of each TLS connection ("" without)

  static std::shared_ptr<TestOrigin> start(asio::any_io_executor ex, Handler handler,
                                           std::shared_ptr<asio::ssl::context> tls = nullptr) {
    auto origin = std::make_shared<TestOrigin>(ex, std::move(handler), std::move(tls));
    asio::co_spawn(ex, origin->acceptLoop(), asio::detached);
    return origin;
  }

  TestOrigin(asio::any_io_executor ex, Handler handler, std::shared_ptr<asio::ssl::context> tls)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)),
        tls_(std::move(tls)) {}

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      const int number = ++connections;
      if (tls_) {
        asio::co_spawn(acceptor_.get_executor(), serveTls(std::move(socket), number), asio::detached);
      } else {
        asio::co_spawn(acceptor_.get_executor(), servePlain(std::move(socket), number), asio::detached);
      }
    }
  }

  asio::awaitable<void> servePlain(tcp::socket socket, int number) {
    auto self = shared_from_this();
    co_await serve(socket, number);
  }

  asio::awaitable<void> serveTls(tcp::socket socket, int number) {
    auto self = shared_from_this();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      ++tlsFailures;
      co_return;
    }
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    serverNames.emplace_back(sni ? sni : "");
    co_await serve(stream, number);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int number) {
    beast::flat_buffer buffer;
    for (int index = 1;; ++index) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) {
        if (!parser.got_some()) ++closedByPeer;
        co_return;
      }
      OriginCall call;
      call.req = parser.release();
      call.conn = number;
      call.index = index;
      call.write = [this, &stream](std::string data) -> asio::awaitable<bool> {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(data), kTuple);
        if (wec) ++closedByPeer;
        co_return !wec;
      };
      call.waitPeerClose = [this, &stream]() -> asio::awaitable<void> {
        char byte = 0;
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
        if (rec) ++closedByPeer;
      };
      requests.push_back(call);
      if (!co_await handler_(call)) co_return;
    }
  }

  tcp::acceptor acceptor_;
  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
};

std::string response(int status, const std::string& body, const std::string& extra = "") {
  return base::sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\n%s\r\n", status, body.size(), extra) + body;
}

Handler answer(std::string text) {
  return [text](OriginCall& call) -> asio::awaitable<bool> { co_return co_await call.write(text); };
}

// Connects every address to the loopback port of the origin, like the
// guarded dial does for a local name; records what was asked.
asio::awaitable<base::Result<tcp::socket>> dialLoopback(std::string port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), kTuple);
  if (ec) co_return base::fail(ec.message());
  co_return std::move(socket);
}

Dialer dialTo(std::string port, std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  return [port, asked](base::Context, std::string address) {
    if (asked) asked->push_back(address);
    return dialLoopback(port);
  };
}

Request get(const std::string& port, std::string target = "/", std::string host = "127.0.0.1",
            std::string scheme = "http") {
  Request req;
  req.method = "GET";
  req.url = Target{std::move(scheme), std::move(host), port, std::move(target)};
  return req;
}

// A request body handed out in the given pieces, one per read at most.
class PiecesBody final : public BodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) co_return std::size_t{0};
    const auto& piece = pieces_[next_];
    const std::size_t n = std::min(buf.size(), piece.size() - offset_);
    std::memcpy(buf.data(), piece.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// The whole body, read in pieces of `piece` bytes.
asio::awaitable<base::Result<std::string>> readAll(BodyReader& body, std::size_t piece = 16 * 1024) {
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto r = co_await body.read(buf);
    if (!r) co_return base::fail(r.error());
    out.append(reinterpret_cast<const char*>(buf.data()), r->n);
    if (r->eof) co_return out;
  }
}

// Runs `body` on a fresh io_context to its end (or fails after `limit`).
void runAsync(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body,
              std::chrono::seconds limit = 60s) {
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    ioc.stop();
  });
  ioc.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "did not finish in time";
}

TEST(OriginHTTP1, SimpleExchangesCarryHeadersBodiesAndHost) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, answer(response(200, "hello",
                                                        "content-type: text/plain\r\nx-multi: a\r\nx-multi: b\r\n"
                                                        "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n")));
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);

    auto res = co_await client->send(base::Context::background(), get(origin->port(), "/a/b?x=1"));
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    if (!res) co_return;
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->http2);
    EXPECT_EQ(res->contentLength, 5);
    EXPECT_EQ(res->headers["Content-Type"], std::vector<std::string>{"text/plain"});
    EXPECT_EQ(res->headers["X-Multi"], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(res->headers.count("Connection"), 0u);
    EXPECT_EQ(res->headers.count("Keep-Alive"), 0u);
    auto text = co_await readAll(*res->body);
    EXPECT_EQ(text.value_or("?"), "hello");
    EXPECT_TRUE(res->body->trailers().empty());

    // With a declared body, and with the scheme's own port left out of Host.
    Request post = get("80", "/up");
    post.method = "POST";
    post.headers = {{"X-Trace", "1"}};
    post.contentLength = 11;
    post.body = std::make_shared<PiecesBody>(std::vector<std::string>{"hello ", "world"});
    auto asked = std::make_shared<std::vector<std::string>>();
    auto client80 = makeHTTP1Client(ex, dialTo(origin->port(), asked), nullptr);
    auto posted = co_await client80->send(base::Context::background(), post);
    EXPECT_TRUE(posted.has_value());
    if (posted) (void)co_await readAll(*posted->body);

    EXPECT_EQ(origin->requests.size(), 2u);
    if (origin->requests.size() != 2) co_return;
    const auto& first = origin->requests[0].req;
    EXPECT_EQ(first.method_string(), "GET");
    EXPECT_EQ(first.target(), "/a/b?x=1");
    EXPECT_EQ(first[http::field::host], "127.0.0.1:" + origin->port());
    EXPECT_EQ(first.count(http::field::content_length), 0u);
    EXPECT_EQ(first.count(http::field::transfer_encoding), 0u);
    EXPECT_TRUE(first.body().empty());
    const auto& second = origin->requests[1].req;
    EXPECT_EQ(second[http::field::host], "127.0.0.1");
    EXPECT_EQ(second[http::field::content_length], "11");
    EXPECT_EQ(second["X-Trace"], "1");
    EXPECT_EQ(second.body(), "hello world");
    EXPECT_EQ(*asked, std::vector<std::string>{"127.0.0.1:80"});
  });
}

TEST(OriginHTTP1, RequestBodiesAreFramedByTheirDeclaredLength) {
  struct Case {
    const char* name;
    std::int64_t declared;
    std::vector<std::string> pieces;
    bool chunked;
    bool fails;
  };
  const std::string big(200 * 1024, 'z');
  const std::vector<Case> cases = {
      {"unknown length goes chunked", -1, {"ab", big, "", "cd"}, true, false},
      {"declared length", static_cast<std::int64_t>(big.size() + 4), {"ab", big, "cd"}, false, false},
      {"body shorter than declared", 10, {"abc"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto origin = TestOrigin::start(ex, answer(response(201, "ok")));
      auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
      Request req = get(origin->port(), "/upload");
      req.method = "PUT";
      req.contentLength = c.declared;
      req.body = std::make_shared<PiecesBody>(c.pieces);
      auto res = co_await client->send(base::Context::background(), req);
      if (c.fails) {
        EXPECT_FALSE(res.has_value());
        if (!res) {
          EXPECT_NE(res.error().text().find("request body ended after 3 of 10"), std::string::npos)
              << res.error().text();
        }
        co_return;
      }
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
      if (!res) co_return;
      EXPECT_EQ(res->status, 201);
      EXPECT_EQ(origin->requests.size(), 1u);
      if (origin->requests.empty()) co_return;
      const auto& seen = origin->requests[0].req;
      EXPECT_EQ(seen.body(), "ab" + big + "cd");
      EXPECT_EQ(seen.chunked(), c.chunked);
      EXPECT_EQ(seen.count(http::field::content_length), c.chunked ? 0u : 1u);
    });
  }
}

TEST(OriginHTTP1, LargeResponseIsStreamedInPieces) {
  static constexpr std::size_t kTotal = 20 << 20;
  static constexpr std::size_t kFirst = 1 << 20;
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The origin holds back all but the first MiB until the client has read
    // some: a client that waited for the whole body would never return.
    auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto pattern = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); };
    auto origin = TestOrigin::start(ex, [gate, pattern](OriginCall& call) -> asio::awaitable<bool> {
      std::string head = base::sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kTotal);
      if (!co_await call.write(head)) co_return false;
      std::string piece;
      for (std::size_t at = 0; at < kTotal; at += piece.size()) {
        if (at == kFirst) co_await gate->async_wait(kTuple);
        piece.resize(std::min<std::size_t>(64 * 1024, kTotal - at));
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(at + i);
        if (!co_await call.write(piece)) co_return false;
      }
      co_return true;
    });
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto res = co_await client->send(base::Context::background(), get(origin->port(), "/big"));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    EXPECT_EQ(res->contentLength, static_cast<std::int64_t>(kTotal));
    std::vector<std::uint8_t> buf(16 * 1024);
    std::size_t total = 0;
    std::size_t reads = 0;
    bool intact = true;
    for (;;) {
      auto r = co_await res->body->read(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      EXPECT_LE(r->n, buf.size());
      for (std::size_t i = 0; i < r->n && intact; ++i) intact = buf[i] == static_cast<std::uint8_t>(pattern(total + i));
      total += r->n;
      ++reads;
      // Expiring in the past also releases a wait that starts later.
      if (total > 0) gate->expires_at(asio::steady_timer::time_point::min());
      if (r->eof) break;
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(total, kTotal);
    EXPECT_GE(reads, kTotal / buf.size());
  });
}

TEST(OriginHTTP1, KeepAliveReusesOnlyConnectionsReadToTheEnd) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string big(256 * 1024, 'x');
    auto origin = TestOrigin::start(ex, [big](OriginCall& call) -> asio::awaitable<bool> {
      std::string text = response(200, call.req.target() == "/big" ? big : std::string("small"));
      co_return co_await call.write(std::move(text));
    });
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    for (int i = 0; i < 2; ++i) {
      auto res = co_await client->send(base::Context::background(), get(origin->port(), "/small"));
      EXPECT_TRUE(res.has_value());
      if (res) {
        EXPECT_EQ((co_await readAll(*res->body)).value_or("?"), "small");
      }
    }
    EXPECT_EQ(origin->connections, 1);

    // A body given up halfway leaves its connection unusable: it is closed.
    auto res = co_await client->send(base::Context::background(), get(origin->port(), "/big"));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    std::vector<std::uint8_t> buf(1024);
    auto part = co_await res->body->read(buf);
    EXPECT_TRUE(part.has_value() && !part->eof);
    res->body->close();
    EXPECT_TRUE(co_await eventually([&] { return origin->closedByPeer == 1; }));
    auto again = co_await client->send(base::Context::background(), get(origin->port(), "/small"));
    EXPECT_TRUE(again.has_value());
    if (again) {
      EXPECT_EQ((co_await readAll(*again->body)).value_or("?"), "small");
    }
    EXPECT_EQ(origin->connections, 2);
    EXPECT_EQ(origin->requests.size(), 4u);
  });
}

TEST(OriginHTTP1, AnswersWithoutBodyFreeTheConnectionAtOnce) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    int status;
    std::int64_t contentLength;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD keeps its declared length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, 5, ""},
      {"204", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, ""},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, 0, ""},
      {"interim 100 before the answer", "POST", "HTTP/1.1 100 Continue\r\n\r\n" + response(200, "done"), 200, 4,
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto origin = TestOrigin::start(ex, [&c](OriginCall& call) -> asio::awaitable<bool> {
        std::string text = call.index == 1 ? c.answer : response(200, "next");
        co_return co_await call.write(std::move(text));
      });
      auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
      Request req = get(origin->port());
      req.method = c.method;
      auto res = co_await client->send(base::Context::background(), req);
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
      if (!res) co_return;
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->contentLength, c.contentLength);
      if (!c.body.empty()) {
        EXPECT_EQ((co_await readAll(*res->body)).value_or("?"), c.body);
      }
      // Nothing left to read: giving the body up does not cost the connection.
      res->body->close();
      auto next = co_await client->send(base::Context::background(), get(origin->port()));
      EXPECT_TRUE(next.has_value());
      if (next) {
        EXPECT_EQ((co_await readAll(*next->body)).value_or("?"), "next");
      }
      EXPECT_EQ(origin->connections, 1);
    });
  }
}

TEST(OriginHTTP1, IdleConnectionsAreCappedPerHostAndInAll) {
  struct Case {
    const char* name;
    int hosts;
    int perHost;
    int closed;  // connections the pool must refuse, over all hosts
  };
  const std::vector<Case> cases = {
      {"per host", 1, 66, 2},
      {"in all", 3, 43, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::vector<std::shared_ptr<TestOrigin>> origins;
      auto client = makeHTTP1Client(
          ex,
          [](base::Context, std::string address) { return dialLoopback(address.substr(address.rfind(':') + 1)); },
          nullptr);
      for (int h = 0; h < c.hosts; ++h) origins.push_back(TestOrigin::start(ex, answer(response(200, "body"))));
      // Every request holds its connection until all heads are in, so each
      // one has a connection of its own.
      std::vector<Response> held;
      int pending = c.hosts * c.perHost;
      for (int h = 0; h < c.hosts; ++h) {
        for (int i = 0; i < c.perHost; ++i) {
          asio::co_spawn(
              ex,
              [&, port = origins[h]->port()]() -> asio::awaitable<void> {
                auto res = co_await client->send(base::Context::background(), get(port));
                EXPECT_TRUE(res.has_value());
                if (res) held.push_back(std::move(*res));
                --pending;
              },
              asio::detached);
        }
      }
      EXPECT_TRUE(co_await eventually([&] { return pending == 0; }, 10s));
      for (auto& res : held) EXPECT_EQ((co_await readAll(*res.body)).value_or("?"), "body");
      auto closed = [&] {
        int sum = 0;
        for (auto& o : origins) sum += o->closedByPeer;
        return sum;
      };
      EXPECT_TRUE(co_await eventually([&] { return closed() == c.closed; }));
      co_await sleepFor(50ms);
      EXPECT_EQ(closed(), c.closed);
      // The kept connections serve the next requests.
      for (auto& o : origins) {
        auto res = co_await client->send(base::Context::background(), get(o->port()));
        EXPECT_TRUE(res.has_value());
        if (res) (void)co_await readAll(*res->body);
        EXPECT_EQ(o->connections, c.perHost);
      }
    });
  }
}

TEST(OriginHTTP1, IdleConnectionIsClosedAfterItsTimeout) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, answer(response(200, "ok")));
    HTTP1Timings timings;
    timings.IdleConn = 100ms;
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr, timings);
    auto res = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(res.has_value());
    if (res) (void)co_await readAll(*res->body);
    co_await sleepFor(30ms);
    EXPECT_EQ(origin->closedByPeer, 0);
    EXPECT_TRUE(co_await eventually([&] { return origin->closedByPeer == 1; }));
    auto next = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(next.has_value());
    EXPECT_EQ(origin->connections, 2);
  });
}

TEST(OriginHTTP1, AConnectionTheOriginClosedWhileIdleIsNotReused) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Each connection serves one answer and is then closed by the origin,
    // although the answer said keep-alive.
    auto origin = TestOrigin::start(ex, [](OriginCall& call) -> asio::awaitable<bool> {
      (void)co_await call.write(response(200, "ok"));
      co_return false;
    });
    // Default timings: the connection is reused well within the time an idle
    // connection is trusted unchecked, which a request that cannot be
    // repeated never relies on.
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto first = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(first.has_value());
    if (first) (void)co_await readAll(*first->body);
    co_await sleepFor(50ms);
    // A POST is never repeated: it succeeds only because the dead connection was not taken.
    Request post = get(origin->port(), "/once");
    post.method = "POST";
    post.contentLength = 4;
    post.body = std::make_shared<PiecesBody>(std::vector<std::string>{"data"});
    auto res = co_await client->send(base::Context::background(), post);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    EXPECT_EQ(origin->connections, 2);
    EXPECT_EQ(origin->requests.size(), 2u);
  });
}

TEST(OriginHTTP1, StalePooledConnectionIsRetriedOnce) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The first connection dies when its second request arrives, unanswered.
    auto origin = TestOrigin::start(ex, [](OriginCall& call) -> asio::awaitable<bool> {
      if (call.conn == 1 && call.index == 2) co_return false;
      co_return co_await call.write(response(200, base::sprintf("conn %d", call.conn)));
    });
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto first = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(first.has_value());
    if (first) (void)co_await readAll(*first->body);

    auto retried = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(retried.has_value()) << (retried ? "" : retried.error().text());
    if (retried) {
      EXPECT_EQ((co_await readAll(*retried->body)).value_or("?"), "conn 2");
    }
    EXPECT_EQ(origin->connections, 2);
  });
}

TEST(OriginHTTP1, PostOnStaleConnectionIsNotRepeated) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, [](OriginCall& call) -> asio::awaitable<bool> {
      if (call.index == 2) co_return false;
      co_return co_await call.write(response(200, "ok"));
    });
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto first = co_await client->send(base::Context::background(), get(origin->port()));
    EXPECT_TRUE(first.has_value());
    if (first) (void)co_await readAll(*first->body);
    Request post = get(origin->port(), "/once");
    post.method = "POST";
    post.contentLength = 4;
    post.body = std::make_shared<PiecesBody>(std::vector<std::string>{"data"});
    auto res = co_await client->send(base::Context::background(), post);
    EXPECT_FALSE(res.has_value());
    EXPECT_EQ(origin->connections, 1);
    EXPECT_EQ(origin->requests.size(), 2u);
  });
}

TEST(OriginHTTP1, RedirectIsHandedBackAsIs) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, answer(response(302, "", "Location: /elsewhere\r\n")));
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto res = co_await client->send(base::Context::background(), get(origin->port(), "/old"));
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->headers["Location"], std::vector<std::string>{"/elsewhere"});
    EXPECT_EQ(res->contentLength, 0);
    co_await sleepFor(20ms);
    EXPECT_EQ(origin->requests.size(), 1u);
  });
}

TEST(OriginHTTP1, SlowResponseHeadIsATimeout) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, [](OriginCall& call) -> asio::awaitable<bool> {
      co_await call.waitPeerClose();
      co_return false;
    });
    HTTP1Timings timings;
    timings.ResponseHeader = 150ms;
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr, timings);
    const auto started = std::chrono::steady_clock::now();
    auto res = co_await client->send(base::Context::background(), get(origin->port()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(res.has_value());
    if (!res) {
      EXPECT_TRUE(res.error().is(base::errDeadlineExceeded)) << res.error().text();
    }
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(co_await eventually([&] { return origin->closedByPeer == 1; }));
  });
}

TEST(OriginHTTP1, CancellingTheContextAbortsTheExchange) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, [](OriginCall& call) -> asio::awaitable<bool> {
      if (call.req.target() == "/body") {
        if (!co_await call.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'b'))) {
          co_return false;
        }
      }
      co_await call.waitPeerClose();
      co_return false;
    });
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto cancelLater = [ex](base::CancelFunc cancel) {
      asio::co_spawn(
          ex,
          [cancel]() -> asio::awaitable<void> {
            co_await sleepFor(50ms);
            cancel();
          },
          asio::detached);
    };

    // While waiting for the head.
    auto [headCtx, cancelHead] = base::withCancel(base::Context::background());
    cancelLater(cancelHead);
    auto res = co_await client->send(headCtx, get(origin->port(), "/nohead"));
    EXPECT_FALSE(res.has_value());
    if (!res) {
      EXPECT_TRUE(res.error().is(base::errCanceled)) << res.error().text();
    }

    // In the middle of the body.
    auto [bodyCtx, cancelBody] = base::withCancel(base::Context::background());
    auto mid = co_await client->send(bodyCtx, get(origin->port(), "/body"));
    EXPECT_TRUE(mid.has_value());
    if (!mid) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0;
    while (got < 5000) {
      auto r = co_await mid->body->read(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      got += r->n;
    }
    cancelLater(cancelBody);
    auto stuck = co_await mid->body->read(buf);
    EXPECT_FALSE(stuck.has_value());
    if (!stuck) {
      EXPECT_TRUE(stuck.error().is(base::errCanceled)) << stuck.error().text();
    }
    EXPECT_TRUE(co_await eventually([&] { return origin->closedByPeer == 2; }));
    EXPECT_EQ(origin->connections, 2);
  });
}

// A TLS origin with a certificate of a test CA that the process trusts
// through SSL_CERT_FILE, as the agent trusts the system's roots.
class OriginHTTP1Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fixtures::TempDir::create("http1-tls");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    auto ca = fixtures::TestCA::create();
    ASSERT_TRUE(ca.has_value());
    auto pair = ca->issueServer();
    ASSERT_TRUE(pair.has_value());
    const auto caFile = *dir_ / "ca.crt";
    ASSERT_TRUE(fixtures::writeFile(caFile, ca->certPem()).has_value());
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    auto tls = agent::link::setupTLS("");
    ASSERT_TRUE(tls.has_value()) << tls.error().text();
    clientTls_ = *tls;
    serverTls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    serverTls_->use_certificate_chain(asio::buffer(pair->certPem));
    serverTls_->use_private_key(asio::buffer(pair->keyPem), asio::ssl::context::pem);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::optional<fixtures::TempDir> dir_;
  std::shared_ptr<agent::link::TlsConfig> clientTls_;
  std::shared_ptr<asio::ssl::context> serverTls_;
};

TEST_F(OriginHTTP1Tls, HttpsOriginIsVerifiedAndReused) {
  runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, answer(response(200, "secret")), serverTls_);
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), clientTls_);
    for (int i = 0; i < 2; ++i) {
      auto res = co_await client->send(base::Context::background(),
                                       get(origin->port(), "/s", "localhost", "https"));
      EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
      if (res) {
        EXPECT_EQ((co_await readAll(*res->body)).value_or("?"), "secret");
      }
    }
    EXPECT_EQ(origin->connections, 1);
    EXPECT_EQ(origin->serverNames, std::vector<std::string>{"localhost"});
    if (!origin->requests.empty()) {
      EXPECT_EQ(origin->requests[0].req[http::field::host], "localhost:" + origin->port());
    }

    // An address is checked against the certificate's addresses, without SNI.
    auto byIp = co_await client->send(base::Context::background(), get(origin->port(), "/", "127.0.0.1", "https"));
    EXPECT_TRUE(byIp.has_value()) << (byIp ? "" : byIp.error().text());
    EXPECT_EQ(origin->serverNames.size(), 2u);
    if (origin->serverNames.size() == 2) {
      EXPECT_EQ(origin->serverNames[1], "");
    }
  });
}

TEST_F(OriginHTTP1Tls, CertificateForAnotherNameIsRefused) {
  for (const char* host : {"wrong.example", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    runAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto origin = TestOrigin::start(ex, answer(response(200, "secret")), serverTls_);
      auto client = makeHTTP1Client(ex, dialTo(origin->port()), clientTls_);
      auto res = co_await client->send(base::Context::background(), get(origin->port(), "/", host, "https"));
      EXPECT_FALSE(res.has_value());
      if (!res) {
        EXPECT_NE(res.error().text().find("certificate verify failed"), std::string::npos) << res.error().text();
      }
      EXPECT_TRUE(origin->requests.empty());
    });
  }
}

TEST(OriginHTTP1, HttpsWithoutTlsConfigurationFails) {
  runAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto origin = TestOrigin::start(ex, answer(response(200, "x")));
    auto client = makeHTTP1Client(ex, dialTo(origin->port()), nullptr);
    auto res = co_await client->send(base::Context::background(), get(origin->port(), "/", "localhost", "https"));
    EXPECT_FALSE(res.has_value());
  });
}

}  // namespace
