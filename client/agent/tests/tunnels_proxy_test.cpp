// Proxied HTTP requests through a client session, with a scripted origin
// client and a writer that records what would go to the service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>

#include "base/context_asio.hpp"
#include "core/client_session.hpp"
#include "flow/local_conn.hpp"
#include "protocol/frame.hpp"
#include "tunnels/body_pipe.hpp"
#include "tunnels/lane_choice.hpp"
#include "tunnels/local_url.hpp"

namespace agent::tunnels {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// What the session sent: a control message (decoded) or a body frame (header and size).
struct sent {
  bool binary = false;
  json::object msg;
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  bool fin = false;
  std::size_t size = 0;
  std::string type() const { return binary ? "" : std::string(msg.at("type").as_string()); }
};

// One word per message: its type, or "frame <seq>" with " fin" on the last.
std::vector<std::string> shapeOf(const std::vector<sent>& out) {
  std::vector<std::string> shape;
  for (const auto& s : out)
    shape.push_back(s.binary ? "frame " + std::to_string(s.seq) + (s.fin ? " fin" : "") : s.type());
  return shape;
}

class recordingWriter : public session::writerPort {
 public:
  asio::awaitable<base::Result<void>> write(base::Context, session::msgKind kind, base::Bytes data, base::Duration,
                                            bool) override {
    if (err) co_return base::fail(*err);
    sent s;
    if (kind == session::msgKind::Binary) {
      auto f = protocol::DecodeBodyFrame(data);
      if (!f) co_return base::fail(f.error());
      s = {true, {}, f->kind, f->id, f->seq, f->fin, f->payload.size()};
    } else {
      s.msg = json::parse(std::string(data.begin(), data.end())).as_object();
    }
    const bool hold = !s.binary && s.type() == holdType;
    out.push_back(std::move(s));
    // Queued in order, like the link's writer; the write itself completes
    // only once released.
    while (hold && !released) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<void>> writeGroup(base::Context ctx, std::vector<part> parts, base::Duration timeout,
                                                 bool urgent) override {
    groups.push_back({out.size(), parts.size()});
    co_return co_await session::writerPort::writeGroup(std::move(ctx), std::move(parts), timeout, urgent);
  }
  void close(base::Error e) override {
    if (!err) err = std::move(e);
  }

  std::vector<sent> ofType(std::string_view type) const {
    std::vector<sent> r;
    for (const auto& s : out) {
      if (!s.binary && s.type() == type) r.push_back(s);
    }
    return r;
  }
  std::vector<sent> frames() const {
    std::vector<sent> r;
    for (const auto& s : out) {
      if (s.binary) r.push_back(s);
    }
    return r;
  }

  std::vector<sent> out;
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // first index in `out`, message count
  std::optional<base::Error> err;
  std::string holdType;  // writes of this control type wait for `released`
  bool released = false;
};

// One step of a scripted response body.
struct step {
  std::string data{};
  bool eof = false;
  std::chrono::milliseconds delay{0};
  bool stall = false;  // waits until the request's context ends
};

class scriptedBody : public origin::BodyReader {
 public:
  scriptedBody(base::Context ctx, std::deque<step> steps, origin::HeaderMap trailers = {})
      : ctx_(std::move(ctx)), steps_(std::move(steps)), trailers_(std::move(trailers)) {}

  asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override {
    if (steps_.empty()) co_return origin::ReadResult{0, true};
    step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.stall) {
      co_await base::waitDone(ctx_);
      co_return base::fail(*ctx_.err());
    }
    if (s.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, s.delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    std::copy(s.data.begin(), s.data.end(), buf.begin());
    if (s.eof) eofSeen_ = true;
    co_return origin::ReadResult{s.data.size(), s.eof};
  }
  origin::HeaderMap trailers() const override { return eofSeen_ ? trailers_ : origin::HeaderMap{}; }
  void close() override { closed = true; }
  bool closed = false;

 private:
  base::Context ctx_;
  std::deque<step> steps_;
  origin::HeaderMap trailers_;
  bool eofSeen_ = false;
};

// `total` bytes in reads as large as the buffer; the last read reports the end.
class generatedBody : public origin::BodyReader {
 public:
  explicit generatedBody(std::int64_t total) : left_(total) {}
  asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
    left_ -= static_cast<std::int64_t>(n);
    co_return origin::ReadResult{n, left_ == 0};
  }
  origin::HeaderMap trailers() const override { return {}; }
  void close() override {}

 private:
  std::int64_t left_;
};

// A body already in memory, as an origin client holds a small answer that
// arrived with its head (and, over HTTP/2, its trailers). `honest` false
// claims so but hands it out in two reads.
class bufferedBody : public origin::BodyReader {
 public:
  bufferedBody(std::string data, bool honest, origin::HeaderMap trailers = {})
      : data_(std::move(data)), honest_(honest), trailers_(std::move(trailers)) {}
  asio::awaitable<base::Result<origin::ReadResult>> read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (!honest_ && pos_ == 0) n = std::min<std::size_t>(n, 2);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return origin::ReadResult{n, pos_ == data_.size()};
  }
  origin::HeaderMap trailers() const override { return pos_ == data_.size() ? trailers_ : origin::HeaderMap{}; }
  bool completeWithin(std::size_t limit) const override { return data_.size() - pos_ <= limit; }
  void close() override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool honest_;
  origin::HeaderMap trailers_;
};

// An origin client whose answer a test scripts.
class fakeOrigin : public origin::Client {
 public:
  using handlerFn = std::function<asio::awaitable<base::Result<origin::Response>>(base::Context, origin::Request&)>;
  asio::awaitable<base::Result<origin::Response>> send(base::Context ctx, origin::Request req) override {
    requests.push_back(req);
    lastCtx = ctx;
    co_return co_await handler(ctx, req);
  }
  bool http2() const noexcept override { return false; }

  std::vector<origin::Request> requests;
  base::Context lastCtx;
  handlerFn handler;
};

origin::Response response(int status, std::int64_t length, std::unique_ptr<origin::BodyReader> body,
                          bool http2 = false) {
  origin::Response r;
  r.status = status;
  r.contentLength = length;
  r.http2 = http2;
  r.headers = {{"Content-Type", {"text/plain"}}};
  r.body = std::move(body);
  return r;
}

// Reads the whole request body from the pipe.
asio::awaitable<base::Result<std::string>> drain(origin::BodySource& body) {
  std::string all;
  std::array<std::uint8_t, 1000> buf{};
  for (;;) {
    auto n = co_await body.read(buf);
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return all;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

struct call {
  std::string method, path;
  int status;
};

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    timings.LocalBodyWrite = 150ms;
    timings.ResponseBodyIdle = 150ms;
  }

  void makeSession(session::sessionSwitches sw = {}, std::string localURL = "http://127.0.0.1:8080/app/") {
    core::sessionConfig cfg;
    cfg.ex = io.get_executor();
    cfg.writer = writer;
    cfg.localURL = std::move(localURL);
    base::LoggerOptions lo;
    lo.sink = logs;
    lo.level = std::make_shared<base::LevelVar>(base::Level::Debug);
    cfg.log = base::Logger(lo);
    cfg.timings = &timings;
    cfg.tm = metrics;
    cfg.qapp = std::make_shared<qappTable>();
    cfg.originProto = "http1";
    cfg.switches = sw;
    cfg.http1 = origin;
    cfg.onRequest = [this](const std::string& m, const std::string& p, int status, base::Duration) {
      calls.push_back({m, p, status});
    };
    cs = std::make_shared<core::clientSession>(std::move(cfg));
    // Requests name a tunnel of the link's configuration; it has the default target.
    cs->SetTargets({{"t1", {}, ""}});
  }

  protocol::HTTPRequest request(std::uint64_t id = 7) {
    protocol::HTTPRequest r;
    r.Type = "http_request";
    r.ReqID = id;
    r.TunnelID = "t1";
    r.Method = "GET";
    r.Path = "/x";
    return r;
  }
  protocol::HTTPRequest grpcCall() {
    auto r = request();
    r.Method = "POST";
    r.Headers = {{"Content-Type", {"application/grpc"}}};
    return r;
  }

  // Runs the loop until `done` holds (or the time-out passes).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_one_for(5ms);
    }
    return true;
  }
  bool runToEnd() {
    return runUntil([&] { return cs->http().inflightCount() == 0; });
  }
  void serve(protocol::HTTPRequest req) { cs->http().handleRequest(base::Context::background(), req); }

  asio::io_context io;
  Timings timings;
  std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>();
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  std::shared_ptr<tunnelMetrics> metrics = std::make_shared<tunnelMetrics>();
  std::shared_ptr<fakeOrigin> origin = std::make_shared<fakeOrigin>();
  std::shared_ptr<core::clientSession> cs;
  std::vector<call> calls;
};

TEST_F(ProxyTest, ARequestWithoutBodyReachesTheTargetAndAnEmptyAnswerHasNoFrames) {
  makeSession();
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(204, 0, std::make_unique<generatedBody>(0));
  };
  auto req = request();
  req.Method = "DELETE";
  req.Path = "/items/1";
  req.Query = "force=1&x=a b";
  req.Headers = {{"x-trace", {"a", "b"}}, {"Host", {"evil.example"}}, {"Connection", {"close"}}};
  serve(req);
  ASSERT_TRUE(runToEnd());

  ASSERT_EQ(origin->requests.size(), 1u);
  const auto& got = origin->requests[0];
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.url.scheme, "http");
  EXPECT_EQ(got.url.host, "127.0.0.1");
  EXPECT_EQ(got.url.port, "8080");
  EXPECT_EQ(got.url.target, "/app/items/1?force=1&x=a%20b");  // a raw space cannot stand in the request line
  EXPECT_EQ(got.body, nullptr);
  EXPECT_EQ(got.headers, (origin::HeaderList{{"X-Trace", "a"}, {"X-Trace", "b"}}));

  auto heads = writer->ofType("http_response");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].msg.at("status").as_int64(), 204);
  EXPECT_FALSE(heads[0].msg.at("has_body").as_bool());
  EXPECT_TRUE(writer->frames().empty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/items/1");
  EXPECT_EQ(calls[0].status, 204);
  EXPECT_EQ(metrics->snapshot("t1").requests, 1);
}

TEST_F(ProxyTest, AQueryReachesTheOriginAsTheVisitorTypedIt) {
  makeSession();
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(200, 0, std::make_unique<generatedBody>(0));
  };
  auto req = request();
  req.Query = "discount=50%&q=%zz|x";
  serve(req);
  ASSERT_TRUE(runToEnd());
  EXPECT_TRUE(writer->ofType("http_error").empty());
  ASSERT_EQ(origin->requests.size(), 1u);
  EXPECT_EQ(origin->requests[0].url.target, "/app/x?discount=50%&q=%zz|x");
}

TEST_F(ProxyTest, VisitorsQueriesStayOutOfTheLogs) {
  makeSession();
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return base::fail("dial tcp 127.0.0.1:8080: connect: connection refused");
  };
  auto req = request();
  req.Query = "api_key=s3cret&code=123456";
  serve(req);
  ASSERT_TRUE(runToEnd());
  const auto warned = logs->linesWith("yerel servise ulasilamadi");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("http://127.0.0.1:8080/app/x?\u2026"), std::string::npos) << warned[0];
  EXPECT_TRUE(logs->linesWith("s3cret").empty());
  EXPECT_TRUE(logs->linesWith("123456").empty());
}

TEST_F(ProxyTest, AnEmptyQueryAddsNoQuestionMark) {
  makeSession();
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(200, 0, std::make_unique<generatedBody>(0));
  };
  serve(request());
  ASSERT_TRUE(runToEnd());
  ASSERT_EQ(origin->requests.size(), 1u);
  EXPECT_EQ(origin->requests[0].url.target, "/app/x");
}

TEST_F(ProxyTest, ADeclaredEmptyBodyOverHTTP2WithTrailersStillEndsWithAFinalFrame) {
  makeSession({.httpTrailers = true});
  origin->handler = [](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(
        200, 0,
        std::make_unique<scriptedBody>(ctx, std::deque<step>{{"", true}}, origin::HeaderMap{{"Grpc-Status", {"0"}}}),
        true);
  };
  serve(request());
  ASSERT_TRUE(runToEnd());
  auto heads = writer->ofType("http_response");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].msg.at("has_body").as_bool());
  ASSERT_EQ(writer->out.size(), 3u);
  EXPECT_EQ(writer->out[1].type(), "http_trailers");
  EXPECT_EQ(json::serialize(writer->out[1].msg.at("trailers")), R"({"Grpc-Status":["0"]})");
  EXPECT_TRUE(writer->out[2].binary);
  EXPECT_EQ(writer->out[2].seq, 0u);
  EXPECT_TRUE(writer->out[2].fin);
  EXPECT_EQ(writer->out[2].size, 0u);
}

TEST_F(ProxyTest, FramesEndWithTheReadThatReportsTheEnd) {
  const std::string full(65536, 'a');
  struct tc {
    std::string name;
    std::deque<step> steps;
    std::vector<std::pair<std::size_t, bool>> frames;  // size, fin (seq counts from 0)
  };
  const std::vector<tc> cases = {
      {"end with the data", {{full, true}}, {{65536, true}}},
      {"end on its own", {{full, false}, {"", true}}, {{65536, false}, {0, true}}},
      {"two reads", {{"ab", false}, {"cd", true}}, {{2, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    makeSession();
    origin->handler = [&](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return response(200, -1, std::make_unique<scriptedBody>(ctx, c.steps));
    };
    serve(request());
    ASSERT_TRUE(runToEnd());
    auto frames = writer->frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, protocol::FrameResponseBody);
      EXPECT_EQ(frames[i].id, 7u);
      EXPECT_EQ(frames[i].seq, i);
      EXPECT_EQ(frames[i].size, c.frames[i].first);
      EXPECT_EQ(frames[i].fin, c.frames[i].second);
    }
  }
}

TEST_F(ProxyTest, ABodyAlreadyInMemoryLeavesWithItsHead) {
  struct tc {
    std::string name;
    std::size_t size;
    bool honest;
    bool flowControl;
    std::vector<std::pair<std::size_t, bool>> frames;  // size, fin (seq counts from 0)
    bool grouped;
  };
  const std::vector<tc> cases = {
      {"small body, one group", 1024, true, false, {{1024, true}}, true},
      {"under credit too", 1024, true, true, {{1024, true}}, true},
      {"larger than one frame", 70000, true, false, {{65536, false}, {70000 - 65536, true}}, false},
      {"a first read that does not end the body", 6, false, false, {{2, false}, {4, true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    writer->groups.clear();
    const auto sentBefore = metrics->snapshot("t1").bytesOut;
    makeSession({.flowControl = c.flowControl});
    origin->handler = [&](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return response(200, static_cast<std::int64_t>(c.size),
                         std::make_unique<bufferedBody>(std::string(c.size, 'x'), c.honest));
    };
    serve(request());
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(writer->out.size(), 1 + c.frames.size());
    EXPECT_EQ(writer->out[0].type(), "http_response");
    EXPECT_TRUE(writer->out[0].msg.at("has_body").as_bool());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const auto& f = writer->out[1 + i];
      ASSERT_TRUE(f.binary);
      EXPECT_EQ(f.seq, i);
      EXPECT_EQ(f.size, c.frames[i].first);
      EXPECT_EQ(f.fin, c.frames[i].second);
    }
    if (c.grouped) {
      EXPECT_EQ(writer->groups, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
    } else {
      EXPECT_TRUE(writer->groups.empty());
    }
    EXPECT_EQ(metrics->snapshot("t1").bytesOut - sentBefore, static_cast<std::int64_t>(c.size));
    // The credit window of a finished answer is gone: a late grant finds nothing.
    EXPECT_EQ(cs->flow().windows()->remaining(7), std::nullopt);
  }
}

// An HTTP/2 answer that ended before the agent looked at it (a unary gRPC
// reply, or a Trailers-Only answer with its status among the headers) leaves
// in one group, in the order it would have had message by message.
TEST_F(ProxyTest, AnHTTP2AnswerAlreadyInMemoryLeavesWithItsTrailersInOneGroup) {
  struct tc {
    std::string name;
    std::string body;
    origin::HeaderMap trailers;
    std::vector<std::string> shape;
  };
  const std::vector<tc> cases = {
      {"body and trailers",
       "reply",
       {{"Grpc-Status", {"0"}}},
       {"http_response", "frame 0", "http_trailers", "frame 1 fin"}},
      {"trailers and no body", "", {{"Grpc-Status", {"0"}}}, {"http_response", "http_trailers", "frame 0 fin"}},
      {"the head is the whole answer", "", {}, {"http_response", "frame 0 fin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    writer->groups.clear();
    makeSession({.httpTrailers = true});
    origin->handler = [&](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return response(200, -1, std::make_unique<bufferedBody>(c.body, true, c.trailers), true);
    };
    serve(grpcCall());
    ASSERT_TRUE(runToEnd());
    const auto shape = shapeOf(writer->out);
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(writer->groups, (std::vector<std::pair<std::size_t, std::size_t>>{{0, c.shape.size()}}));
    if (!c.trailers.empty()) {
      EXPECT_EQ(json::serialize(writer->out[shape.size() - 2].msg.at("trailers")), R"({"Grpc-Status":["0"]})");
    }
  }
}

TEST_F(ProxyTest, TrailersGoBeforeTheFinalFrameOnlyWhenNegotiated) {
  for (bool negotiated : {true, false}) {
    SCOPED_TRACE(negotiated ? "http_trailers" : "no http_trailers");
    writer->out.clear();
    makeSession({.httpTrailers = negotiated});
    origin->handler = [](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return response(200, -1,
                         std::make_unique<scriptedBody>(ctx, std::deque<step>{{"m1", false}, {"m2", true}},
                                                        origin::HeaderMap{{"Grpc-Status", {"0"}}}),
                         true);
    };
    serve(grpcCall());
    ASSERT_TRUE(runToEnd());
    const auto shape = shapeOf(writer->out);
    if (negotiated) {
      EXPECT_EQ(shape,
                (std::vector<std::string>{"http_response", "frame 0", "frame 1", "http_trailers", "frame 2 fin"}));
    } else {
      EXPECT_EQ(shape, (std::vector<std::string>{"http_response", "frame 0", "frame 1 fin"}));
    }
  }
}

TEST_F(ProxyTest, RefusalsBeforeTheLocalCall) {
  struct tc {
    std::string name;
    std::string target{};  // of tunnel t1; empty: the default local URL
    std::string localURL = "http://127.0.0.1:8080";
    std::string method = "GET";
    std::string path = "/x";
    std::string query{};
    protocol::Header headers{};
    std::string message{};  // every refusal is "local_unreachable"
  };
  const std::vector<tc> cases = {
      {.name = "no target", .localURL = "", .message = "bu tunel icin yerel hedef tanimli degil"},
      {.name = "empty path", .path = "", .message = "gecersiz istek yolu"},
      {.name = "relative path", .path = "x", .message = "gecersiz istek yolu"},
      {.name = "space", .path = "/a b", .message = "gecersiz istek yolu"},
      {.name = "backslash", .path = "/a\\b", .message = "gecersiz istek yolu"},
      {.name = "scheme in path", .path = "/r?u=http://evil", .message = "gecersiz istek yolu"},
      {.name = "control byte", .path = std::string("/a\x01"), .message = "gecersiz istek yolu"},
      {.name = "metadata host", .target = "http://169.254.169.254", .message = "SSRF korumasi: hedef adres engellendi"},
      {.name = "method not a token",
       .method = "GET /x HTTP/1.1\r\nX:",
       .message = "gecersiz istek: metot bir HTTP belirteci degil"},
      {.name = "CRLF in query",
       .query = "a=1\r\nX-Evil: 1",
       .message = "gecersiz istek: sorgu CR, LF veya NUL iceriyor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    calls.clear();
    origin->requests.clear();
    makeSession({}, c.localURL);
    if (!c.target.empty()) cs->SetTargets({{"t1", {}, c.target}});
    auto req = request();
    req.Method = c.method;
    req.Path = c.path;
    req.Query = c.query;
    req.Headers = c.headers;
    serve(req);
    ASSERT_TRUE(runToEnd());
    auto errs = writer->ofType("http_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
    EXPECT_EQ(errs[0].msg.at("message").as_string(), c.message);
    EXPECT_TRUE(origin->requests.empty());
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(ProxyTest, HeaderInjectionAndUnparsableTargetsAreRefused) {
  struct tc {
    std::string name;
    std::string target;
    protocol::Header headers;
    std::string messageStart;
  };
  const std::vector<tc> cases = {
      {"CRLF in a value", "http://127.0.0.1:8080", {{"X-A", {"v\r\nX-Evil: 1"}}}, "X-A"},
      {"bad port", "http://127.0.0.1:99999", {}, "gecersiz hedef URL: "},
      {"other scheme", "ftp://127.0.0.1", {}, "gecersiz hedef URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    makeSession();
    cs->SetTargets({{"t1", {}, c.target}});
    auto req = request();
    req.Headers = c.headers;
    serve(req);
    ASSERT_TRUE(runToEnd());
    auto errs = writer->ofType("http_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
    const std::string message(errs[0].msg.at("message").as_string());
    EXPECT_NE(message.find(c.messageStart), std::string::npos) << message;
    EXPECT_TRUE(origin->requests.empty());
  }
}

TEST_F(ProxyTest, AFailedLocalCallIsClassifiedAndReportedWith502) {
  struct tc {
    std::string name;
    base::Error err;
    std::string code, message;
  };
  const std::vector<tc> cases = {
      {"refused", base::Error("dial tcp 127.0.0.1:8080: connection refused"), "local_unreachable",
       "dial tcp 127.0.0.1:8080: connection refused"},
      {"deadline", base::errDeadlineExceeded.wrap("yanit basligi beklenirken"), "upstream_timeout",
       "yerel servis zamaninda yanit vermedi"},
      {"i/o timeout", errIOTimeout.wrap("read tcp"), "upstream_timeout", "yerel servis zamaninda yanit vermedi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->out.clear();
    calls.clear();
    makeSession();
    origin->handler = [&](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return base::fail(c.err);
    };
    auto req = request();
    req.Query = "q=1";
    serve(req);
    ASSERT_TRUE(runToEnd());
    auto errs = writer->ofType("http_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].msg.at("code").as_string(), c.code);
    EXPECT_EQ(errs[0].msg.at("message").as_string(), c.message);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 502);
    EXPECT_EQ(calls[0].path, "/x");
  }
  EXPECT_EQ(metrics->snapshot("t1").errors, 3);
}

TEST_F(ProxyTest, ARequestWhoseLocalCallThrowsIsStillAnsweredOnce) {
  makeSession();
  // The HTTP/1.1 client throws on a header field too large for it.
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    throw std::length_error("field value too large");
    co_return base::fail(base::Error("not reached"));
  };
  serve(request());
  ASSERT_TRUE(runToEnd());
  ASSERT_TRUE(runUntil([&] { return !writer->ofType("http_error").empty(); }));
  auto errs = writer->ofType("http_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].msg.at("req_id").as_int64(), 7);
  EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
  EXPECT_EQ(errs[0].msg.at("message").as_string(), "yerel istek islenemedi: field value too large");
}

TEST_F(ProxyTest, RequestsBeyondTheBoundAreRefusedLikeAFailedDialAndTheirPlacesComeBack) {
  timings.MaxRequests = 2;
  makeSession();
  base::Context held;
  origin->handler = [&](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_await base::waitDone(ctx);  // answers only when cancelled
    co_return base::fail(*ctx.err());
  };
  serve(request(1));
  serve(request(2));
  serve(request(3));
  ASSERT_TRUE(runUntil([&] { return !writer->ofType("http_error").empty(); }));
  auto errs = writer->ofType("http_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].msg.at("req_id").as_int64(), 3);
  EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
  EXPECT_EQ(errs[0].msg.at("message").as_string(), "yerel servise baglanilamadi: es zamanli istek siniri dolu");
  EXPECT_EQ(cs->http().inflightCount(), 2u);

  cs->http().cancelRequest(1, "ziyaretci gitti");
  ASSERT_TRUE(runUntil([&] { return cs->http().inflightCount() == 1; }));
  serve(request(4));
  EXPECT_EQ(cs->http().inflightCount(), 2u) << "the freed place was not given again";
  cs->closeAll();
  ASSERT_TRUE(runToEnd());
}

TEST_F(ProxyTest, OnlyConfiguredTunnelsAreCountedAndARemovedTunnelLosesItsCounters) {
  makeSession();
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(204, 0, std::make_unique<generatedBody>(0));
  };
  auto stray = request(1);
  stray.TunnelID = "made-up";
  serve(stray);
  serve(request(2));
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(writer->ofType("http_response").size(), 2u) << "an unknown tunnel is still served";
  EXPECT_EQ(metrics->snapshot("made-up").requests, 0);
  EXPECT_EQ(metrics->snapshot("t1").requests, 1);

  cs->SetTargets({{"t2", {}, ""}});
  EXPECT_EQ(metrics->snapshot("t1").requests, 0) << "a removed tunnel kept its counters";
}

TEST_F(ProxyTest, ABodyTheOriginDoesNotReadFailsTheRequestWithTheForwardingText) {
  makeSession();
  origin->handler = [](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_await base::waitDone(ctx);  // never reads the body
    co_return base::fail(*ctx.err());
  };
  auto req = request();
  req.Method = "POST";
  req.HasBody = true;
  req.ContentLength = 5;
  serve(req);
  cs->http().routeBody(1, 7, 0, true, base::asBytes("hello"));
  ASSERT_TRUE(runToEnd());
  ASSERT_EQ(origin->requests.size(), 1u);
  EXPECT_EQ(origin->requests[0].contentLength, 5);
  auto errs = writer->ofType("http_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
  EXPECT_EQ(errs[0].msg.at("message").as_string(),
            "istek govdesi yerel servise iletilemedi: yerel servise yazim zaman asimina ugradi");
  EXPECT_FALSE(logs->linesWith("istek govdesi kuyrugu basarisiz, istek iptal ediliyor").empty());
}

TEST_F(ProxyTest, AnOriginThatStopsReadingEarlyAnswersAndFurtherFramesAreGrantedBack) {
  makeSession();
  std::string seen;
  bool answered = false;
  origin->handler = [&](base::Context, origin::Request& r) -> asio::awaitable<base::Result<origin::Response>> {
    std::array<std::uint8_t, 4> buf{};
    auto n = co_await r.body->read(buf);
    if (n) seen.assign(reinterpret_cast<const char*>(buf.data()), *n);
    answered = true;
    // The answer's body takes a while, so the request is still in flight
    // when the rest of the request body arrives.
    co_return response(413, 2, std::make_unique<scriptedBody>(base::Context(), std::deque<step>{{"no", true, 200ms}}));
  };
  auto req = request();
  req.Method = "PUT";
  req.HasBody = true;
  req.Caps = {"body_credit"};
  serve(req);
  cs->http().routeBody(1, 7, 0, false, base::asBytes("abcdefgh"));
  ASSERT_TRUE(runUntil([&] { return answered; }));
  const std::string chunk(4096, 'z');
  for (int i = 0; i < 200; ++i) cs->http().routeBody(1, 7, 0, false, base::asBytes(chunk));
  ASSERT_TRUE(runUntil([&] { return cs->http().inflightCount() == 0 && writer->ofType("window_update").size() >= 2; }))
      << "in flight " << cs->http().inflightCount() << ", sent " << writer->out.size() << ", grants "
      << writer->ofType("window_update").size();

  EXPECT_EQ(seen, "abcd");
  EXPECT_TRUE(origin->requests[0].contentLength == -1);
  auto grants = writer->ofType("window_update");
  EXPECT_EQ(grants[0].msg.at("increment").as_int64(), 0);  // sent before the local call
  std::int64_t granted = 0;
  for (const auto& g : grants) granted += g.msg.at("increment").as_int64();
  EXPECT_GE(granted, 1 << 20);
  EXPECT_TRUE(writer->ofType("http_error").empty());
  auto heads = writer->ofType("http_response");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].msg.at("status").as_int64(), 413);
}

TEST_F(ProxyTest, TheBodyGrantIsQueuedFirstAndTheLocalCallDoesNotWaitForItsWrite) {
  makeSession();
  writer->holdType = "window_update";
  std::string body;
  origin->handler = [&](base::Context, origin::Request& r) -> asio::awaitable<base::Result<origin::Response>> {
    auto all = co_await drain(*r.body);
    if (all) body = *all;
    co_return response(200, 2, std::make_unique<scriptedBody>(base::Context(), std::deque<step>{{"ok", true}}));
  };
  auto req = grpcCall();
  req.HasBody = true;
  req.Caps = {"body_credit"};
  serve(req);
  ASSERT_TRUE(runUntil([&] { return origin->requests.size() == 1; })) << "the local call waited for the grant's write";
  cs->http().routeBody(1, 7, 0, true, base::asBytes("call"));
  ASSERT_TRUE(runUntil([&] { return writer->ofType("http_response").size() == 1; }));
  writer->released = true;
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(body, "call");
  const auto shape = shapeOf(writer->out);
  ASSERT_FALSE(shape.empty());
  EXPECT_EQ(shape.front(), "window_update") << "the grant leaves ahead of the answer";
}

TEST_F(ProxyTest, WithoutFlowControlResponsesStopAt32MiB) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "streamed");
    writer->out.clear();
    makeSession();
    origin->handler = [&](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      co_return response(200, declared ? maxUnpacedResponse + 1 : -1,
                         std::make_unique<generatedBody>(maxUnpacedResponse + 1));
    };
    serve(request());
    ASSERT_TRUE(runToEnd());
    auto errs = writer->ofType("http_error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].msg.at("code").as_string(), "body_too_large");
    EXPECT_EQ(errs[0].msg.at("message").as_string(), "yerel servis yaniti 32 MB sinirini asti");
    auto frames = writer->frames();
    if (declared) {
      EXPECT_TRUE(writer->ofType("http_response").empty());
      EXPECT_TRUE(frames.empty());
    } else {
      EXPECT_EQ(writer->ofType("http_response").size(), 1u);
      ASSERT_EQ(frames.size(), 512u);  // exactly 32 MiB went out before the cut
      EXPECT_FALSE(frames.back().fin);
      EXPECT_EQ(writer->out.back().type(), "http_error");
    }
  }
}

TEST_F(ProxyTest, WithFlowControlFramesWaitForCredit) {
  makeSession({.flowControl = true});
  origin->handler = [](base::Context, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    co_return response(200, 3 << 20, std::make_unique<generatedBody>(3 << 20));
  };
  serve(request());
  // The first window holds 2 MiB: 32 frames of 64 KiB.
  ASSERT_TRUE(runUntil([&] { return writer->frames().size() == 32; }));
  io.run_for(50ms);
  EXPECT_EQ(writer->frames().size(), 32u);
  cs->flow().windows()->add(7, 1 << 20);
  ASSERT_TRUE(runToEnd());
  auto frames = writer->frames();
  ASSERT_EQ(frames.size(), 48u);
  EXPECT_TRUE(frames.back().fin);
  EXPECT_FALSE(cs->flow().windows()->remaining(7).has_value());  // released at the end
  EXPECT_EQ(metrics->snapshot("t1").bytesOut, 3 << 20);
}

TEST_F(ProxyTest, CancelStopsTheRequestWithoutAnError) {
  makeSession();
  bool started = false;
  origin->handler = [&](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
    started = true;
    co_await base::waitDone(ctx);
    co_return base::fail(*ctx.err());
  };
  serve(request());
  ASSERT_TRUE(runUntil([&] { return started; }));
  cs->http().cancelRequest(99, "unknown id");  // nothing in flight under it
  EXPECT_EQ(cs->http().inflightCount(), 1u);
  cs->http().cancelRequest(7, "client went away");
  ASSERT_TRUE(runToEnd());
  EXPECT_TRUE(writer->ofType("http_error").empty());
  EXPECT_TRUE(origin->lastCtx.done());
}

TEST_F(ProxyTest, ConnectionLossFailsRequestsInFlight) {
  makeSession();
  bool started = false;
  std::optional<base::Result<std::string>> bodyRead;
  origin->handler = [&](base::Context, origin::Request& r) -> asio::awaitable<base::Result<origin::Response>> {
    started = true;
    bodyRead = co_await drain(*r.body);
    co_return base::fail("vazgecildi");
  };
  auto req = request();
  req.HasBody = true;
  serve(req);
  ASSERT_TRUE(runUntil([&] { return started; }));
  cs->closeAll();
  EXPECT_EQ(cs->http().inflightCount(), 0u);
  ASSERT_TRUE(runUntil([&] { return bodyRead.has_value(); }));
  ASSERT_FALSE(*bodyRead);
  EXPECT_EQ(bodyRead->error().text(), "baglanti koptu");
}

TEST_F(ProxyTest, AStalledResponseBodyEndsAtTheIdleLimitExceptForGRPC) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "grpc" : "plain");
    writer->out.clear();
    makeSession();
    origin->handler = [&](base::Context ctx, origin::Request&) -> asio::awaitable<base::Result<origin::Response>> {
      std::deque<step> steps = {{"first", false}};
      // The pause is longer than the idle limit.
      steps.push_back(grpc ? step{"late", true, 300ms} : step{.stall = true});
      co_return response(200, -1, std::make_unique<scriptedBody>(ctx, steps));
    };
    auto req = request();
    if (grpc) req.Headers = {{"Content-Type", {"application/grpc+proto"}}};
    serve(req);
    ASSERT_TRUE(runToEnd());
    auto errs = writer->ofType("http_error");
    if (grpc) {
      EXPECT_TRUE(errs.empty());
      ASSERT_EQ(writer->frames().size(), 2u);
      EXPECT_TRUE(writer->frames().back().fin);
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].msg.at("code").as_string(), "local_unreachable");
      EXPECT_EQ(errs[0].msg.at("message").as_string(), "yerel servis yanit govdesini yarida kesti: context canceled");
    }
  }
}

TEST_F(ProxyTest, AnAppWithoutReplicaGetsTheStartingAnswer) {
  makeSession();
  cs->SetTargets({{"t1", {}, "qapp://shop/web"}});
  serve(request());
  ASSERT_TRUE(runToEnd());
  ASSERT_EQ(writer->out.size(), 3u);
  const auto& head = writer->out[0].msg;
  EXPECT_EQ(head.at("status").as_int64(), 503);
  EXPECT_TRUE(head.at("has_body").as_bool());
  EXPECT_EQ(json::serialize(head.at("headers")),
            R"({"Cache-Control":["no-store"],"Content-Type":["text/plain; charset=utf-8"],"Retry-After":["5"]})");
  EXPECT_EQ(writer->out[1].size, 48u);
  EXPECT_EQ(writer->out[1].seq, 0u);
  EXPECT_FALSE(writer->out[1].fin);
  EXPECT_EQ(writer->out[2].size, 0u);
  EXPECT_EQ(writer->out[2].seq, 1u);
  EXPECT_TRUE(writer->out[2].fin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, 503);
  EXPECT_TRUE(origin->requests.empty());
}

TEST_F(ProxyTest, FramesOfOtherKindsAndUnknownIdsAreDropped) {
  makeSession();
  cs->http().routeBody(2, 7, 0, false, base::asBytes("x"));
  cs->http().routeBody(9, 7, 0, false, base::asBytes("x"));
  cs->http().routeBody(1, 12345, 0, true, base::asBytes("x"));
  EXPECT_EQ(logs->linesWith("sunucudan beklenmeyen cerceve tipi").size(), 2u);
  EXPECT_TRUE(writer->out.empty());
}

// Small exchanges stay on the link's thread; a tunnel goes to the lanes with
// its first large exchange and comes back after a run of small ones.
TEST(LaneChoice, RecentLargeExchangesOrALargeUploadSendARequestToALane) {
  laneChoice choice;
  EXPECT_FALSE(choice.wantsLane("t", false, 0)) << "an unknown tunnel starts on the link's thread";
  EXPECT_FALSE(choice.wantsLane("t", true, largeBodyBytes));
  EXPECT_TRUE(choice.wantsLane("t", true, largeBodyBytes + 1));
  EXPECT_FALSE(choice.wantsLane("t", true, -1)) << "a body of unknown length follows the tunnel";

  choice.exchanged("t", largeBodyBytes);
  EXPECT_FALSE(choice.wantsLane("t", false, 0));
  choice.exchanged("t", largeBodyBytes + 1);
  EXPECT_TRUE(choice.wantsLane("t", false, 0));
  EXPECT_TRUE(choice.wantsLane("t", true, -1));
  EXPECT_FALSE(choice.wantsLane("u", false, 0)) << "tunnels are told apart";
  int smallBeforeLink = 0;
  while (choice.wantsLane("t", false, 0) && smallBeforeLink < 100) {
    choice.exchanged("t", 100);
    ++smallBeforeLink;
  }
  EXPECT_EQ(smallBeforeLink, 7) << "the seventh small exchange after a large one brings the tunnel back";

  // Every eighth exchange large: the tunnel stays on the lanes.
  for (int i = 0; i < 64; ++i) {
    choice.exchanged("t", i % 8 == 0 ? 1 << 20 : 100);
    EXPECT_TRUE(choice.wantsLane("t", false, 0)) << "exchange " << i;
  }
}

TEST(BodyPipe, AWriteEndsOnlyWhenTheReaderTookEverything) {
  asio::io_context io;
  auto pipe = std::make_shared<bodyPipe>();
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await pipe->write(base::asBytes("abcdef"));
        written = r.has_value();
        pipe->closeWrite(std::nullopt);
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(written);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 4> buf{};
        auto n = co_await pipe->read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(got, "abcd");
  EXPECT_FALSE(written);
  auto rest = asio::co_spawn(io, drain(*pipe), asio::use_future);
  io.run();
  EXPECT_TRUE(written);
  EXPECT_EQ(rest.get().value(), "ef");
}

TEST(BodyPipe, ClosingOneEndIsSeenByTheOther) {
  asio::io_context io;
  {
    auto pipe = std::make_shared<bodyPipe>();
    auto w = asio::co_spawn(io, pipe->write(base::asBytes("x")), asio::use_future);
    io.poll();
    pipe->closeRead(std::nullopt);
    io.run();
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isSelf(errClosedPipe));
  }
  {
    io.restart();
    auto pipe = std::make_shared<bodyPipe>();
    auto w = asio::co_spawn(io, pipe->write(base::asBytes("x")), asio::use_future);
    io.poll();
    pipe->closeRead(base::Error("zaman asimi"));
    io.run();
    EXPECT_EQ(w.get().error().text(), "zaman asimi");
  }
  {
    io.restart();
    auto pipe = std::make_shared<bodyPipe>();
    pipe->closeWrite(base::Error("baglanti koptu"));
    auto r = asio::co_spawn(io, drain(*pipe), asio::use_future);
    io.run();
    EXPECT_EQ(r.get().error().text(), "baglanti koptu");
  }
  {
    io.restart();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    auto pipe = std::make_shared<bodyPipe>(ctx);
    auto r = asio::co_spawn(io, drain(*pipe), asio::use_future);
    io.poll();
    cancel();
    io.run();
    EXPECT_EQ(r.get().error().text(), "context canceled");
  }
}

TEST(LocalURL, LogsSeeURLsWithoutTheirQueries) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:8080/app/x?api_key=s3cret&code=9", "http://127.0.0.1:8080/app/x?\u2026"},
      {"http://[::1]:80/login?next=/a?b", "http://[::1]:80/login?\u2026"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?", "http://h/p?"},
      {"/only/a/path?t=1", "/only/a/path?\u2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactQuery(in), want);
}

TEST(LocalURL, ParsesStrictlyAndKeepsTheHostAsWritten) {
  struct tc {
    std::string text;
    bool ok = false;
    std::string authority{}, host{}, port{}, target{};
  };
  const std::vector<tc> cases = {
      {"http://127.0.0.1:3000/api/x?a=1#frag", true, "127.0.0.1:3000", "127.0.0.1", "3000", "/api/x?a=1"},
      {"HTTPS://Example.test", true, "Example.test", "Example.test", "443", "/"},
      {"http://[::1]:8080/p", true, "[::1]:8080", "::1", "8080", "/p"},
      {"http://h/%E2%82%AC/\xe2\x82\xac", true, "h", "h", "80", "/%E2%82%AC/%E2%82%AC"},
      {"http://user:pw@h/", false},
      {"http://h:80x/", false},
      {"http://h/%zz", false},
      {"http://h/%zz?q=1", false},
      // Escapes are the path's business; a query goes on as it came.
      {"http://h/p?discount=50%", true, "h", "h", "80", "/p?discount=50%"},
      {"http://h/p?a=%zz", true, "h", "h", "80", "/p?a=%zz"},
      {"http://h/p?a=\r\n", false},
      {"http:///x", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:3000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseLocalURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->authority, c.authority);
    const auto t = u->target();
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.target, c.target);
  }
}

}  // namespace
}  // namespace agent::tunnels
