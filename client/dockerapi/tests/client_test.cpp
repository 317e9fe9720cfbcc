// The request layers against a scripted engine on a Unix socket.
#include "dockerapi/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstring>

#include "engine_loop.hpp"
#include "fixtures/fake_engine.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"

namespace dockerapi {
namespace {

using fixtures::EngineReply;
using fixtures::EngineRequest;
using fixtures::FakeEngine;
using testing::EngineLoop;

class EngineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fixtures::TempDir::create();
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
  }

  void serve(FakeEngine::Handler handler) {
    engine_.reset();
    auto engine = FakeEngine::start(*dir_ / ("engine" + std::to_string(++served_) + ".sock"), std::move(handler));
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    auto client = New(loop_.executor(), engine_->endpoint());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
  }

  // The targets the engine saw, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : engine_->requests()) out.push_back(r.target);
    return out;
  }

  base::Result<void> getJSON(const std::string& path, boost::json::value* out) {
    return loop_.run(
        client_->doJSON<int, boost::json::value>(base::Context::background(), "GET", path, {}, nullptr, out));
  }

  std::optional<fixtures::TempDir> dir_;
  EngineLoop loop_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<Client> client_;
  int served_ = 0;
};

TEST_F(EngineClient, PingSucceedsBelow400WhateverTheBody) {
  testing::Shared<int> status(200);
  serve([&](const EngineRequest&) { return EngineReply{status.get(), std::string(5000, 'x'), "text/plain"}; });
  EXPECT_TRUE(loop_.run(client_->Ping(base::Context::background())));
  status.set(500);
  auto failed = loop_.run(client_->Ping(base::Context::background()));
  ASSERT_FALSE(failed);
  auto api = APIError::find(failed.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 500);
  EXPECT_EQ(engine_->requests().front().target, "/_ping");
  EXPECT_EQ(engine_->requests().front().headers.at("user-agent"), "quarno-apps");
}

TEST_F(EngineClient, ErrorRepliesBecomeAPIErrorsFromABoundedBody) {
  testing::Shared<std::string> body("");
  serve(FakeEngine::engine("1.45", "", [&](const EngineRequest&) { return EngineReply{404, body.get()}; }));
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"message":"No such container: x"})", "docker: No such container: x (HTTP 404)"},
      {" \n page not found \n", "docker: page not found (HTTP 404)"},
      {R"({"cause":"x"})", R"(docker: {"cause":"x"} (HTTP 404))"},
  };
  for (const auto& c : cases) {
    body.set(c.body);
    auto got = getJSON("/containers/x/json", nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // Only the first 64 KiB count: a longer body is cut, never read whole.
  body.set(std::string(kErrorBodyLimit, 'a') + std::string(10000, 'b'));
  auto got = getJSON("/containers/x/json", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(APIError::find(got.error())->Message, std::string(kErrorBodyLimit, 'a'));
}

TEST_F(EngineClient, NegotiatesWithinTheClientsBounds) {
  struct Case {
    std::string api, min, want;  // want "": refused as too old
  };
  const Case cases[] = {
      {"1.48", "", "1.47"}, {"1.44", "", "1.44"}, {"", "", "1.47"}, {"1.39", "", ""}, {"1.52", "1.50", "1.50"},
  };
  for (const auto& c : cases) {
    serve(FakeEngine::engine(c.api, c.min, [](const EngineRequest&) { return EngineReply{200, "[]"}; }));
    boost::json::value out;
    auto got = getJSON("/containers/json", &out);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.api;
      EXPECT_EQ(got.error().text(), "docker API surumu cok eski: 1.39 (en az 1.40 gerekli)");
      EXPECT_EQ(client_->APIVersion(), "");
      continue;
    }
    ASSERT_TRUE(got) << c.api << ": " << got.error().text();
    EXPECT_EQ(client_->APIVersion(), c.want);
    EXPECT_EQ(targets(), (std::vector<std::string>{"/version", "/v" + c.want + "/containers/json"}));
    // Served from the cache from now on.
    ASSERT_TRUE(getJSON("/containers/json", &out));
    EXPECT_EQ(targets().size(), 3u) << c.api;
  }
}

TEST_F(EngineClient, VersionMismatchRenegotiatesAndRetriesOnce) {
  std::atomic<int> versionCalls{0};
  testing::Shared<std::string> secondVersion("");
  serve([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") {
      const auto api = ++versionCalls == 1 ? std::string("1.47") : secondVersion.get();
      return {200, R"({"ApiVersion":")" + api + R"("})"};
    }
    if (r.target.starts_with("/v1.47/")) {
      return {400, R"({"message":"client version 1.47 is too new. Maximum supported API version is 1.45"})"};
    }
    return {200, R"({"Id":"abc"} trailing bytes are never read)"};
  });
  secondVersion.set("1.45");
  boost::json::value out;
  ASSERT_TRUE(getJSON("/containers/x/json", &out));
  EXPECT_EQ(out.as_object().at("Id").as_string(), "abc");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/version", "/v1.47/containers/x/json", "/version", "/v1.45/containers/x/json"}));

  // An engine that still maps to the same version: the first error, no retry.
  client_->resetVersion();
  versionCalls = 0;
  secondVersion.set("1.50");
  auto got = getJSON("/containers/x/json", &out);
  ASSERT_FALSE(got);
  EXPECT_TRUE(versionMismatch(got.error()));
  EXPECT_EQ(targets().size(), 4u + 3u);
}

// A body that can be read only once, like a pipe.
class PipeBody final : public RequestBody {
 public:
  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (done_ || buf.empty()) co_return 0;
    done_ = true;
    buf[0] = 'p';
    co_return 1;
  }

 private:
  bool done_ = false;
};

TEST_F(EngineClient, APipeBodyIsNeverSentTwiceButTheVersionIsReset) {
  serve([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {200, R"({"ApiVersion":"1.47"})"};
    return {400, R"({"message":"Maximum supported API version is 1.45"})"};
  });
  auto got =
      loop_.run(client_->do_(base::Context::background(), "POST", "/build", {}, {}, std::make_shared<PipeBody>()));
  ASSERT_FALSE(got);
  EXPECT_EQ(client_->APIVersion(), "");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/version", "/v1.47/build"}));
  EXPECT_EQ(engine_->requests().back().body, "p");
  EXPECT_EQ(engine_->requests().back().headers.at("transfer-encoding"), "chunked");
}

TEST_F(EngineClient, RequestsCarryOurFramingWhateverTheCallerPasses) {
  serve(FakeEngine::engine("1.44", "", [](const EngineRequest&) { return EngineReply{201, "{}"}; }));
  const std::map<std::string, std::string> in{{"z", "1"}, {"a", "<&>"}};
  Values query{{"z", {"2"}}, {"a", {"x y", "&=?"}}};
  auto got = loop_.run(client_->doJSON<std::map<std::string, std::string>, int>(
      base::Context::background(), "POST", "/containers/create", query, &in, nullptr));
  ASSERT_TRUE(got) << got.error().text();
  const auto req = engine_->requests().back();
  EXPECT_EQ(req.target, "/v1.44/containers/create?a=x+y&a=%26%3D%3F&z=2");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.body, R"({"a":"\u003c\u0026\u003e","z":"1"})");

  // Caller headers cannot replace the agent name or smuggle a line.
  Values headers{{"user-agent", {"evil"}}, {"x-registry-auth", {"abc"}}};
  auto plain = loop_.run(client_->raw(base::Context::background(), "GET", "/a b#c", {}, headers, nullptr));
  ASSERT_TRUE(plain);
  plain->Body->close();
  EXPECT_EQ(engine_->requests().back().target, "/a%20b%23c");
  EXPECT_EQ(engine_->requests().back().headers.at("user-agent"), "quarno-apps");
  EXPECT_EQ(engine_->requests().back().headers.at("x-registry-auth"), "abc");
  auto smuggled =
      loop_.run(client_->raw(base::Context::background(), "GET", "/", {}, {{"X-A", {"1\r\nX-B: 2"}}}, nullptr));
  EXPECT_FALSE(smuggled);
}

TEST_F(EngineClient, ConnectionsAreReusedUntilClosed) {
  serve(FakeEngine::engine("1.44"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop_.run(client_->Ping(base::Context::background())));
  EXPECT_EQ(engine_->connections(), 1);
  client_->Close();
  ASSERT_TRUE(loop_.run(client_->Ping(base::Context::background())));
  EXPECT_EQ(engine_->connections(), 2);
}

TEST_F(EngineClient, StaleAndExpiredConnectionsAreNotReused) {
  std::atomic<bool> closeAfter{true};
  serve([&](const EngineRequest&) {
    EngineReply r{200, "OK", "text/plain"};
    r.close = closeAfter.load();
    return r;
  });
  // The engine closed the pooled connection after its answer: the next request dials afresh.
  ASSERT_TRUE(loop_.run(client_->Ping(base::Context::background())));
  ASSERT_TRUE(loop_.run(client_->Ping(base::Context::background())));
  EXPECT_EQ(engine_->connections(), 2);

  // A connection idle past its life is closed by the pool.
  closeAfter.store(false);
  Timings quick;
  quick.IdleConn = std::chrono::milliseconds(50);
  auto client = New(loop_.executor(), engine_->endpoint(), nullptr, quick);
  ASSERT_TRUE(client);
  ASSERT_TRUE(loop_.run((*client)->Ping(base::Context::background())));
  ASSERT_TRUE(loop_.run((*client)->Ping(base::Context::background())));
  EXPECT_EQ(engine_->connections(), 3);
  loop_.run([]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await t.async_wait(boost::asio::use_awaitable);
  }());
  ASSERT_TRUE(loop_.run((*client)->Ping(base::Context::background())));
  EXPECT_EQ(engine_->connections(), 4);
}

TEST_F(EngineClient, VersionThatIsNotJSONFails) {
  serve([](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {200, "<html>engine</html>", "text/html"};
    return {200, ""};
  });
  EXPECT_FALSE(loop_.run(client_->Version(base::Context::background())));
  boost::json::value out;
  auto got = getJSON("/info", &out);
  ASSERT_FALSE(got);
  EXPECT_EQ(client_->APIVersion(), "");
}

TEST_F(EngineClient, EmptyReplyFailsToDecode) {
  serve(FakeEngine::engine("1.44", "", [](const EngineRequest&) { return EngineReply{200, ""}; }));
  boost::json::value out;
  EXPECT_FALSE(getJSON("/info", &out));
  EXPECT_TRUE(getJSON("/info", nullptr));
}

TEST_F(EngineClient, TheContextBoundsASilentEngine) {
  serve([](const EngineRequest&) {
    EngineReply silent;
    silent.stall = true;
    return silent;
  });
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(200));
  auto got = loop_.run(client_->Ping(ctx));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::errDeadlineExceeded)) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The client stays usable.
  auto again = New(loop_.executor(), engine_->endpoint());
  ASSERT_TRUE(again);
}

TEST_F(EngineClient, MissingAndRefusingSocketsKeepTheirSystemReason) {
  EngineLoop loop;
  auto missing = New(loop.executor(), "unix://" + (*dir_ / "none.sock").string());
  ASSERT_TRUE(missing);
  auto gone = loop.run((*missing)->Ping(base::Context::background()));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNotExist)) << gone.error().text();

  // A socket file nobody listens on, and a regular file in its place.
  const auto dead = *dir_ / "dead.sock";
  ASSERT_TRUE(fixtures::makeDeadSocket(dead));
  const auto plain = *dir_ / "plain.sock";
  ASSERT_TRUE(fixtures::writeFile(plain, "x"));
  for (const auto& path : {dead, plain}) {
    auto refusing = New(loop.executor(), "unix://" + path.string());
    ASSERT_TRUE(refusing);
    auto got = loop.run((*refusing)->Ping(base::Context::background()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrConnRefused)) << got.error().text();
    EXPECT_NE(got.error().text().find("connection refused"), std::string::npos);
  }
}

}  // namespace
}  // namespace dockerapi
