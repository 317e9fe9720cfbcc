// The stand-in's behaviour over real loopback sockets, seen from a tiny client.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "fixtures/test_ca.hpp"
#include "protocol/frame.hpp"
#include "service/service.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::Client;
using testclient::DialOptions;

constexpr std::string_view kHello =
    R"({"type":"hello","client_version":"1.2.3","platform":"linux/amd64","features":["flow_control","screen2","udp_probe","device_update"]})";

std::unique_ptr<service::Server> startServer(service::Options o = {}) {
  auto srv = service::Server::start(std::move(o));
  EXPECT_TRUE(srv) << (srv ? "" : srv.error().text());
  return std::move(*srv);
}

DialOptions to(const service::Server& srv) { return {.hostPort = srv.hostPort()}; }

// Dials, sends the hello and returns the client with the server's view of the link.
struct Linked {
  std::unique_ptr<Client> client;
  std::optional<service::Connection> conn;
};
Linked link(service::Server& srv, DialOptions o, std::string_view hello = kHello) {
  Linked l;
  l.client = Client::dial(o);
  EXPECT_EQ(l.client->status, 101) << l.client->error.message();
  if (!l.client->open()) return l;
  EXPECT_FALSE(l.client->sendText(std::string(hello)));
  auto conn = srv.awaitConnection(5s);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
  if (conn) l.conn = *conn;
  return l;
}

boost::json::value readJSON(Client& c) {
  auto m = c.read();
  EXPECT_TRUE(m) << c.error.message();
  if (!m) return nullptr;
  EXPECT_FALSE(m->binary);
  auto v = base::json::parse(m->data);
  EXPECT_TRUE(v) << m->data;
  return v ? *v : boost::json::value();
}

TEST(Upgrade, RefusesWhatTheServiceRefuses) {
  auto srv = startServer({.token = "secret"});
  struct Case {
    const char* name;
    DialOptions opts;
    int want;
  } cases[] = {
      {"accepted", {.token = "secret"}, 101},
      {"other path", {.path = "/other", .token = "secret"}, 404},
      {"no token", {.token = std::nullopt}, 401},
      {"wrong token", {.token = "secreT"}, 401},
      {"token prefix", {.token = "secret2"}, 401},
      {"no version", {.token = "secret", .version = std::nullopt}, 426},
      {"old version", {.token = "secret", .version = "0.0.9"}, 426},
  };
  for (auto& c : cases) {
    c.opts.hostPort = srv->hostPort();
    auto client = Client::dial(c.opts);
    EXPECT_EQ(client->status, c.want) << c.name;
  }
  // Every request is recorded with its answer and its headers as sent.
  const auto ups = srv->upgrades();
  ASSERT_EQ(ups.size(), std::size(cases));
  EXPECT_EQ(ups[0].status, 101);
  EXPECT_EQ(ups[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(ups[0].header("X-Tunnel-Client-Version"), "0.1.0");
  EXPECT_FALSE(ups[2].hasHeader("Authorization"));
  EXPECT_EQ(ups[3].status, 401);
  EXPECT_EQ(srv->connectionCount(), 1);
}

TEST(Upgrade, ForcedStatusesApplyToTheNextUpgradesOnly) {
  auto srv = startServer();
  srv->forceStatus(409, 2);
  srv->forceStatus(429);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(Client::dial(to(*srv))->status);
  EXPECT_EQ(got, (std::vector<int>{409, 409, 429, 101}));
  std::chrono::steady_clock::time_point last{};
  for (int want : {409, 409, 429, 101}) {
    auto up = srv->awaitUpgrade(1s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, want);
    EXPECT_GE(up->at, last);
    last = up->at;
  }
  EXPECT_FALSE(srv->awaitUpgrade(50ms));
}

TEST(Upgrade, SilentAndPlainHTTPBehaviours) {
  auto ca = fixtures::TestCA::create();
  ASSERT_TRUE(ca);
  auto pair = ca->issueServer();
  ASSERT_TRUE(pair);
  auto srv = startServer({.tlsCertPem = pair->certPem, .tlsKeyPem = pair->keyPem});
  ASSERT_TRUE(srv->tls());
  EXPECT_TRUE(srv->url().starts_with("wss://127.0.0.1:"));
  DialOptions o = to(*srv);
  o.caPem = ca->certPem();

  srv->forceBehaviour(service::UpgradeBehaviour::Silent);
  auto opts = o;
  opts.timeout = 300ms;
  auto silent = Client::dial(opts);
  EXPECT_EQ(silent->status, 0);
  EXPECT_EQ(silent->error, boost::asio::error::timed_out);

  srv->forceBehaviour(service::UpgradeBehaviour::PlainHTTP);
  auto plain = Client::dial(o);
  EXPECT_EQ(plain->status, 0);
  EXPECT_EQ(plain->error.category(), boost::asio::error::get_ssl_category()) << plain->error.message();

  // Back to normal, with the certificate verified for the loopback name.
  auto ok = Client::dial(o);
  EXPECT_EQ(ok->status, 101) << ok->error.message();
  EXPECT_EQ(srv->tcpConnectionCount(), 3);

  // A client that trusts another root gets nowhere.
  auto other = fixtures::TestCA::create();
  o.caPem = other->certPem();
  EXPECT_EQ(Client::dial(o)->status, 0);
}

TEST(Handshake, AckGrantsOfferedFeaturesTheScriptAllows) {
  service::HandshakeScript script;
  script.ack.ClientID = "c-42";
  script.ack.HeartbeatIntervalS = 7;
  script.ack.Tunnels = {{"web", {"web.example.test"}, "http://127.0.0.1:3000"}};
  script.ack.Settings.emplace();
  script.ack.Settings->AllowTerminal = false;
  script.ack.Settings->ReconnectMaxBackoffSec = 5;
  script.allowedFeatures = std::set<std::string>{"udp_probe", "flow_control", "wg_net"};
  auto srv = startServer({.handshake = script});
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  EXPECT_EQ(boost::json::serialize(readJSON(*l.client)),
            R"({"type":"hello_ack","client_id":"c-42","session_id":"session-1","heartbeat_interval_s":7,)"
            R"("tunnels":[{"id":"web","hostnames":["web.example.test"],"target":"http://127.0.0.1:3000"}],)"
            R"("features":["flow_control","udp_probe"],"settings":{"allow_terminal":false,"reconnect_max_backoff_sec":5}})");
  auto hello = l.conn->awaitHello(1s);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->ClientVersion, "1.2.3");
  EXPECT_EQ(hello->Features.size(), 4u);
  EXPECT_EQ(l.conn->upgrade().status, 101);

  // An exact grant list replaces the policy, whatever was offered.
  script.features = std::vector<std::string>{"wg_net", "wg_relay"};
  srv->setHandshake(script);
  auto l2 = link(*srv, to(*srv));
  auto ack = readJSON(*l2.client);
  EXPECT_EQ(boost::json::serialize(ack.at("features")), R"(["wg_net","wg_relay"])");
  EXPECT_EQ(ack.at("session_id").as_string(), "session-2");
}

TEST(Handshake, RawAndSilentScripts) {
  auto srv = startServer();
  service::HandshakeScript raw;
  raw.mode = service::HandshakeScript::Mode::Raw;
  raw.raw = R"({"type":"ping"})";
  srv->setHandshake(raw);
  auto l = link(*srv, to(*srv));
  auto m = l.client->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"ping"})");

  service::HandshakeScript silent;
  silent.mode = service::HandshakeScript::Mode::Silent;
  srv->setHandshake(silent);
  auto l2 = link(*srv, to(*srv));
  EXPECT_FALSE(l2.client->read(200ms));
  ASSERT_TRUE(l2.conn);
  EXPECT_TRUE(l2.conn->awaitHelloText(1s));
}

TEST(Link, PingsArePongedAndRecorded) {
  auto srv = startServer({.pingEvery = 30ms});
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  EXPECT_EQ(readJSON(*l.client).at("type").as_string(), "hello_ack");
  // The periodic ping, then one on demand.
  EXPECT_EQ(readJSON(*l.client).at("type").as_string(), "ping");
  srv->setPingEvery(0ms);  // later links only
  ASSERT_TRUE(l.conn->ping());
  EXPECT_EQ(readJSON(*l.client).at("type").as_string(), "ping");

  ASSERT_FALSE(l.client->sendText(
      R"({"type":"pong","ts":"2026-01-02T03:04:05.5Z","metrics":{"cpu_percent":1.5,"memory_percent":20}})"));
  auto pong = l.conn->nextOfType("pong", 2s);
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(pong->at("metrics").at("cpu_percent").as_double(), 1.5);
  const auto pongs = l.conn->pongs();
  ASSERT_EQ(pongs.size(), 1u);
  ASSERT_TRUE(pongs[0].Metrics);
  EXPECT_EQ(pongs[0].Metrics->MemoryPercent, 20);
  EXPECT_EQ(pongs[0].TS.unixSeconds(), 1767323045);
}

TEST(Link, AwaitsByTypeAndFramesBothWays) {
  auto srv = startServer();
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  readJSON(*l.client);  // the ack

  ASSERT_FALSE(l.client->sendText(R"({"type":"terminal_exit","session_id":"s"})"));
  ASSERT_FALSE(l.client->sendText("not json"));
  const auto frame = protocol::EncodeBodyFrame(protocol::FrameResponseBody, 7, 2, true, base::asBytes("body"));
  ASSERT_FALSE(l.client->sendBinary(std::string(frame.begin(), frame.end())));
  ASSERT_FALSE(l.client->sendText(R"({"type":"screen_error","session_id":"s"})"));

  // Taking a later message by type leaves the earlier ones in order.
  auto err = l.conn->nextOfType("screen_error", 2s);
  ASSERT_TRUE(err);
  auto f = l.conn->nextFrame(2s);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->kind, protocol::FrameResponseBody);
  EXPECT_EQ(f->id, 7u);
  EXPECT_EQ(f->seq, 2u);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(base::asText(f->payload), "body");
  auto first = l.conn->next(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "terminal_exit");
  auto junk = l.conn->next(1s);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->data, "not json");
  EXPECT_EQ(junk->type, "");
  EXPECT_FALSE(l.conn->next(50ms));
  EXPECT_EQ(l.conn->receivedCount(), 4u);

  ASSERT_TRUE(l.conn->sendFrame(protocol::FrameWSData, 1, 0, false, base::asBytes("xy")));
  auto m = l.client->read();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x03\0\0\0\0\0\0\0\x01\0\0\0\0\0xy", 16));
}

TEST(Link, ConfigUpdateAndByeAreEncodedAsTheServiceSendsThem) {
  auto srv = startServer();
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  readJSON(*l.client);
  protocol::AgentSettings settings;
  settings.AllowScreen = true;
  ASSERT_TRUE(l.conn->sendConfigUpdate({{"api", {"api.test"}, "http://127.0.0.1:8080"}}, settings));
  EXPECT_EQ(l.client->read()->data,
            R"({"type":"config_update","tunnels":[{"id":"api","hostnames":["api.test"],"target":"http://127.0.0.1:8080"}],"settings":{"allow_screen":true}})");
  ASSERT_TRUE(l.conn->sendBye("auth_revoked", "token revoked"));
  EXPECT_EQ(l.client->read()->data, R"({"type":"bye","reason":"token revoked","code":"auth_revoked"})");
}

TEST(Link, CloseCodesAndDrops) {
  auto srv = startServer();
  {
    // The server closes with a code; the client sees it and the link ends.
    auto l = link(*srv, to(*srv));
    ASSERT_TRUE(l.conn);
    readJSON(*l.client);
    ASSERT_TRUE(l.conn->close(1008, "already connected"));
    EXPECT_FALSE(l.client->read());
    EXPECT_EQ(l.client->error, testclient::websocket::error::closed);
    EXPECT_EQ(l.client->closeReason().code, 1008);
    EXPECT_EQ(std::string(l.client->closeReason().reason.c_str()), "already connected");
    auto info = l.conn->awaitClosed(2s);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->peerClosed);  // the client answered the close
  }
  {
    // The client closes; the server records its code and reason.
    auto l = link(*srv, to(*srv));
    ASSERT_TRUE(l.conn);
    readJSON(*l.client);
    l.client->close(1001, "going away");
    auto info = l.conn->awaitClosed(2s);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->peerClosed);
    EXPECT_EQ(info->code, 1001);
    EXPECT_EQ(info->reason, "going away");
    EXPECT_FALSE(l.conn->sendText("{}"));  // nothing is sent on an ended link
  }
  {
    // A drop ends the TCP connection without a closing handshake.
    auto l = link(*srv, to(*srv));
    ASSERT_TRUE(l.conn);
    readJSON(*l.client);
    ASSERT_TRUE(l.conn->drop());
    EXPECT_FALSE(l.client->read());
    EXPECT_NE(l.client->error, testclient::websocket::error::closed);
    auto info = l.conn->awaitClosed(2s);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->peerClosed);
    EXPECT_TRUE(l.conn->closed());
  }
}

TEST(Link, OversizedMessageEndsTheLink) {
  auto srv = startServer({.maxMessageBytes = 1024});
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  readJSON(*l.client);
  l.client->sendBinary(std::string(2048, 'x'));
  auto info = l.conn->awaitClosed(2s);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->error.empty());
  EXPECT_EQ(l.conn->receivedCount(), 0u);
}

TEST(Server, StopsWithLiveLinksAndLeavesHandlesSafe) {
  auto srv = startServer();
  auto l = link(*srv, to(*srv));
  ASSERT_TRUE(l.conn);
  readJSON(*l.client);  // the ack
  service::Connection conn = *l.conn;
  srv.reset();
  EXPECT_TRUE(conn.awaitClosed(1s));
  auto sent = conn.sendText("{}");
  EXPECT_FALSE(sent);
  EXPECT_FALSE(l.client->read(1s));
}

TEST(Server, RefusesABadListenAddress) {
  EXPECT_FALSE(service::Server::start({.listen = "127.0.0.1"}));
  EXPECT_FALSE(service::Server::start({.listen = "127.0.0.1:99999"}));
  EXPECT_FALSE(service::Server::start({.listen = "not-an-ip:0"}));
}

}  // namespace
