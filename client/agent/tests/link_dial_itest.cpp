// The link over real loopback sockets: the dial (plain and TLS, with a test
// CA made at run time), the upgrade request, refusals, and reading.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>

#include "base/context.hpp"
#include "link/link.hpp"
#include "link/tls.hpp"
#include "link_test_server.hpp"

namespace agent::link {
namespace {

using namespace linktest;
using namespace std::chrono_literals;
using DialResult = std::expected<std::shared_ptr<Link>, DialFailure>;

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  DialResult dialTo(const std::string& url, std::shared_ptr<const TlsConfig> tls = nullptr,
                    std::string token = "tok-123", Timings timings = {}) {
    DialRequest req;
    req.url = url;
    req.token = std::move(token);
    req.tls = std::move(tls);
    req.timings = timings;
    return runOn(io, [req] { return dial(base::Context::background(), req); });
  }
  std::shared_ptr<const TlsConfig> trusting(const std::string& caFile) {
    auto tls = setupTLS(caFile);
    EXPECT_TRUE(tls) << tls.error().text();
    return tls ? *tls : nullptr;
  }
  base::Result<Message> readOne(const std::shared_ptr<Link>& link,
                                base::Context ctx = base::Context::background()) {
    return runOn(io, [link, ctx] { return link->read(ctx); });
  }

  static TestPki* pki;
  asio::io_context io;
};
TestPki* LinkTest::pki = nullptr;

TEST_F(LinkTest, PlainDialSendsBearerTokenAndClientVersionOnly) {
  TestServer server(ServerOptions{});
  auto link = dialTo(server.url());
  ASSERT_TRUE(link) << link.error().err.text();
  EXPECT_FALSE((*link)->secure());
  auto req = server.lastRequest();
  EXPECT_EQ(req["authorization"], "Bearer tok-123");
  EXPECT_EQ(req["x-tunnel-client-version"], "0.1.0");
  EXPECT_EQ(req[":target"], "/_tunnel/v1/connect");
  EXPECT_EQ(req.count("sec-websocket-protocol"), 0u) << "no subprotocol";
  EXPECT_EQ(req.count("sec-websocket-extensions"), 0u) << "no compression";
  EXPECT_EQ(req.count("user-agent"), 0u);
  (*link)->closeNow();
}

TEST_F(LinkTest, RefusedUpgradeGivesTheStatusToTheCaller) {
  for (int status : {401, 409, 426, 429, 503}) {
    TestServer server(ServerOptions::refusing(status));
    auto link = dialTo(server.url());
    ASSERT_FALSE(link) << status;
    EXPECT_EQ(link.error().httpStatus, status);
    EXPECT_EQ(link.error().tls, TlsFailure::None);
    EXPECT_EQ(link.error().err.text(), "websocket upgrade refused: HTTP " + std::to_string(status));
  }
}

TEST_F(LinkTest, TokenWithControlCharactersNeverLeaves) {
  TestServer server(ServerOptions{});
  auto link = dialTo(server.url(), nullptr, "tok\r\nX-Evil: 1");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().err.is(errTokenControlChars));
  EXPECT_EQ(link.error().httpStatus, 0);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(LinkTest, RefusedConnectionFailsWithoutStatus) {
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }  // closed again: nobody listens there now
  auto link = dialTo("ws://127.0.0.1:" + std::to_string(port) + "/_tunnel/v1/connect");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().httpStatus, 0);
  EXPECT_EQ(link.error().tls, TlsFailure::None);
  EXPECT_NE(link.error().err.text().find("dial tcp 127.0.0.1:"), std::string::npos) << link.error().err.text();
}

TEST_F(LinkTest, DialTimeLimitCoversTheUpgrade) {
  TestServer server(ServerOptions::silentPeer());
  const auto start = std::chrono::steady_clock::now();
  auto link = dialTo(server.url(), nullptr, "tok", Timings{200ms});
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().err.is(base::errDeadlineExceeded)) << link.error().err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LinkTest, TlsDialVerifiesTheHostNameAgainstTheCAFile) {
  ASSERT_TRUE(pki->ok()) << "openssl could not make the test CA";
  TestServer server(ServerOptions::withTls(pki->serverContext("localhost")));
  auto tls = trusting(pki->path("ca.pem"));
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto link = dialTo(server.url(host), tls);
    ASSERT_TRUE(link) << host << ": " << link.error().err.text();
    EXPECT_TRUE((*link)->secure());
    EXPECT_EQ(server.lastRequest()["authorization"], "Bearer tok-123");
    (*link)->closeNow();
  }
}

TEST_F(LinkTest, TlsFailuresAreClassified) {
  ASSERT_TRUE(pki->ok());
  auto tls = trusting(pki->path("ca.pem"));
  struct Case {
    const char* name;
    ServerOptions server;
    TlsFailure want;
  };
  const Case cases[] = {
      {"certificate for another name", ServerOptions::withTls(pki->serverContext("other")), TlsFailure::CertificateNameMismatch},
      {"self-signed certificate", ServerOptions::withTls(pki->serverContext("self")), TlsFailure::CertificateUntrusted},
      {"plain HTTP server", ServerOptions::answeringPlainHttp(), TlsFailure::NotTls},
  };
  for (const auto& c : cases) {
    TestServer server(c.server);
    auto link = dialTo("wss://localhost:" + std::to_string(server.port()) + "/_tunnel/v1/connect", tls);
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(link.error().tls, c.want) << c.name << ": " << link.error().err.text();
    EXPECT_EQ(link.error().httpStatus, 0) << c.name;
  }
}

TEST_F(LinkTest, SystemStoreComesFromSSLCertFileAndTheCAFileReplacesIt) {
  ASSERT_TRUE(pki->ok());
  TestServer server(ServerOptions::withTls(pki->serverContext("localhost")));
  ::setenv("SSL_CERT_FILE", pki->path("ca.pem").c_str(), 1);
  auto system = trusting("");
  auto onlySelf = trusting(pki->path("self.pem"));
  ::unsetenv("SSL_CERT_FILE");

  auto viaSystem = dialTo(server.url("localhost"), system);
  ASSERT_TRUE(viaSystem) << viaSystem.error().err.text();
  (*viaSystem)->closeNow();

  auto viaFile = dialTo(server.url("localhost"), onlySelf);
  ASSERT_FALSE(viaFile) << "the system roots must not be trusted beside the CA file";
  EXPECT_EQ(viaFile.error().tls, TlsFailure::CertificateUntrusted);
}

// A server that runs `script` on the link and then waits for the client to go.
Script sending(std::function<asio::awaitable<void>(ServerConn&)> script) {
  return [script](ServerConn& conn) -> asio::awaitable<void> {
    co_await script(conn);
    while (co_await conn.read()) {
    }
  };
}

TEST_F(LinkTest, ReadsTextAndBinaryMessages) {
  TestServer server(ServerOptions::scripted(sending([](ServerConn& c) -> asio::awaitable<void> {
                       co_await c.send(true, R"({"type":"ping"})");
                       co_await c.send(false, std::string("\x02\x00\x01", 3));
                     })));
  auto link = dialTo(server.url());
  ASSERT_TRUE(link);
  auto text = readOne(*link);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->kind, MessageKind::Text);
  EXPECT_EQ(text->data, R"({"type":"ping"})");
  auto binary = readOne(*link);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, MessageKind::Binary);
  EXPECT_EQ(binary->data, std::string("\x02\x00\x01", 3));
}

TEST_F(LinkTest, MessageOverOneMiBEndsTheLink) {
  TestServer server(ServerOptions::scripted(sending([](ServerConn& c) -> asio::awaitable<void> {
                       co_await c.send(false, std::string(kReadLimit, 'a'));
                       co_await c.send(false, std::string(kReadLimit + 1, 'b'));
                     })));
  auto link = dialTo(server.url());
  ASSERT_TRUE(link);
  auto atLimit = readOne(*link);
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->data.size(), kReadLimit);
  auto over = readOne(*link);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(errReadLimit)) << over.error().text();
  EXPECT_FALSE(readOne(*link)) << "the link is over";
}

TEST_F(LinkTest, PeerCloseGivesCodeAndReason) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {1000, ""}, {1001, "going away"}, {1008, "already connected"}, {4000, "custom"}};
  for (const auto& [code, reason] : cases) {
    TestServer server(ServerOptions::scripted([code, reason](ServerConn& c) -> asio::awaitable<void> {
                         co_await c.close(code, reason);
                       }));
    auto link = dialTo(server.url());
    ASSERT_TRUE(link);
    auto r = readOne(*link);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errPeerClosed)) << r.error().text();
    auto status = (*link)->closeStatus();
    ASSERT_TRUE(status) << code;
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->reason, reason);
  }
}

TEST_F(LinkTest, DroppedConnectionIsAReadErrorWithoutCloseStatus) {
  TestServer server(ServerOptions::scripted([](ServerConn& c) -> asio::awaitable<void> {
                       c.drop();
                       co_return;
                     }));
  auto link = dialTo(server.url());
  ASSERT_TRUE(link);
  auto r = readOne(*link);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errPeerClosed));
  EXPECT_FALSE((*link)->closeStatus());
}

TEST_F(LinkTest, ReadTimeLimitClosesTheLink) {
  TestServer server(ServerOptions{});
  auto link = dialTo(server.url());
  ASSERT_TRUE(link);
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = readOne(*link, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(readOne(*link)) << "a timed-out read leaves the link closed";
}

TEST_F(LinkTest, PingWaitsForThePongAndCloseNowEndsAPendingRead) {
  TestServer server(ServerOptions{});
  auto link = dialTo(server.url());
  ASSERT_TRUE(link);
  std::optional<base::Result<Message>> read;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { read = co_await (*link)->read(base::Context::background()); },
                 asio::detached);
  auto pong = runOn(io, [&] { return (*link)->ping(base::Context::background()); });
  EXPECT_TRUE(pong) << pong.error().text();
  EXPECT_FALSE(read.has_value());

  (*link)->closeNow();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!read && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(10ms);
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(*read);
}

}  // namespace
}  // namespace agent::link
