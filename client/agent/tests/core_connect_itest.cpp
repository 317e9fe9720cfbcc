// The agent against the stand-in service over loopback sockets: the dial,
// the handshake, the statuses, the fatal ends and the back-off.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core_itest_util.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "terminal/shells.hpp"

namespace agent::testing {
namespace {

std::vector<std::string> strings(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

TEST(AgentConnect, SendsTheUpgradeHeadersAndHelloAndReportsConnectedUntilCancelled) {
  service::Options so;
  so.handshake.ack.Tunnels = {{"t1", {"a.example", "b.example"}, "http://127.0.0.1:3000"}};
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  auto o = optionsFor(*srv);
  o.NoNet = true;
  o.RequestedTarget = "http://localhost:5000";
  runningAgent a(std::move(o));

  auto connecting = a.awaitState(StateConnecting);
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->Message, "sunucuya baglaniliyor");
  auto connected = a.awaitState(StateConnected);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Message, "baglandi");
  EXPECT_EQ(connected->ClientID, "client-test");
  ASSERT_EQ(connected->Tunnels.size(), 1u);
  EXPECT_EQ(connected->Tunnels[0], (Tunnel{{"a.example", "b.example"}, "http://127.0.0.1:3000"}));

  auto conn = srv->awaitConnection(5000ms);
  ASSERT_TRUE(conn);
  const auto up = conn->upgrade();
  EXPECT_EQ(up.target, "/_tunnel/v1/connect");
  EXPECT_EQ(up.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(up.header("X-Tunnel-Client-Version"), "0.1.0");
  EXPECT_FALSE(up.hasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(up.hasHeader("Sec-WebSocket-Extensions"));

  auto hello = conn->awaitHelloValue(5000ms);
  ASSERT_TRUE(hello);
  const auto& h = hello->as_object();
  EXPECT_EQ(h.at("type"), "hello");
  EXPECT_EQ(h.at("client_version"), "dev");
  EXPECT_EQ(h.at("platform"), "linux/amd64");
  EXPECT_EQ(h.at("protocol_version"), "0.1.0");
  EXPECT_EQ(h.at("requested_target"), "http://localhost:5000");
  EXPECT_TRUE(h.contains("metrics"));
  const std::vector<std::string> features = {
      "flow_control", "screen_input_status", "screen2",   "screen2_layers", "screen2_stats",
      "screen2_feedback", "screen2_fps60",  "screen_info", "screen_ping",    "screen_files",
      "udp_probe",    "http_trailers",     "posture",    "device_cert",    "device_update"};
  EXPECT_EQ(strings(h.at("features")), features);
  // The hello offers the shells discovery finds on this computer.
  const auto shells = terminal::discoverShells();
  ASSERT_FALSE(shells.List.empty()) << "this test needs at least /bin/sh";
  std::vector<std::string> ids;
  for (const auto& s : h.at("shells").as_array()) ids.emplace_back(s.at("id").as_string());
  ASSERT_EQ(ids.size(), shells.List.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], shells.List[i].ID);
  EXPECT_EQ(std::string(h.at("default_shell").as_string()), shells.Default);

  EXPECT_TRUE(a.stop());
  auto stopped = a.awaitState(StateStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Message, "durduruldu");
}

TEST(AgentConnect, VerifiedTLSWithTheCAFileAndRetryTextsForUntrustedAndPlainPeers) {
  auto ca = fixtures::TestCA::create();
  ASSERT_TRUE(ca);
  auto leaf = ca->issueServer();
  ASSERT_TRUE(leaf);
  auto dir = fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fixtures::writeFile(*dir / "ca.crt", ca->certPem()));
  auto other = fixtures::TestCA::create("Other CA");
  ASSERT_TRUE(other);
  ASSERT_TRUE(fixtures::writeFile(*dir / "other.crt", other->certPem()));

  service::Options so;
  so.tlsCertPem = leaf->certPem;
  so.tlsKeyPem = leaf->keyPem;
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  ASSERT_TRUE(srv->tls());
  {
    auto o = optionsFor(*srv);
    o.ServerAddr = "localhost:" + std::to_string(srv->port());
    o.CACertPath = (*dir / "ca.crt").string();
    runningAgent a(std::move(o));
    ASSERT_TRUE(a.awaitState(StateConnected));
    EXPECT_FALSE(a.logLinesWith("CA sertifikasi guven havuzuna eklendi").empty());
  }
  {
    auto o = optionsFor(*srv);
    o.CACertPath = (*dir / "other.crt").string();
    runningAgent a(std::move(o));
    auto st = a.awaitState(StateReconnecting);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Message, "Sertifika doğrulanamadı — Ayarlar'dan CA sertifikası (server.crt) seçin");
  }
  {
    srv->forceBehaviour(service::UpgradeBehaviour::PlainHTTP, 100);
    auto o = optionsFor(*srv);
    o.CACertPath = (*dir / "ca.crt").string();
    runningAgent a(std::move(o));
    auto st = a.awaitState(StateReconnecting);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Message, "Sunucu şifresiz (HTTP) çalışıyor — Ayarlar'dan 'Şifrelemeyi kapat'ı seçin");
  }
}

TEST(AgentConnect, UnreadableCAFileEndsRunAsFatalBeforeAnyDial) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  auto o = optionsFor(*srv);
  o.Insecure = false;
  o.CACertPath = "/nonexistent/ca.crt";
  runningAgent a(std::move(o));
  auto st = a.awaitState(StateFatal);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Message.starts_with("CA sertifikasi okunamadi: ")) << st->Message;
  auto r = a.awaitResult();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(FatalError::find(r->error()));
  EXPECT_EQ(srv->tcpConnectionCount(), 0);
}

TEST(AgentConnect, RefusalsThatEndRunAsFatal) {
  struct Case {
    std::string name;
    std::function<void(service::Server&)> setup;
    std::string token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"401", [](service::Server&) {}, "wrong-token", "token gecersiz — sunucu 401 dondu"},
      {"426", [](service::Server& s) { s.setAcceptedVersions({"9.9.9"}); }, "test-token",
       "istemci surumu sunucuyla uyumsuz (sunucu 426 dondu), guncelleyin"},
      {"control characters", [](service::Server&) {}, "bad\ntoken",
       "token gecersiz: kontrol karakteri iceriyor; token'i yeniden girin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = startServer();
    ASSERT_TRUE(srv);
    c.setup(*srv);
    runningAgent a(optionsFor(*srv, c.token));
    auto st = a.awaitState(StateFatal);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Message, c.want);
    auto r = a.awaitResult();
    ASSERT_TRUE(r && !*r);
    auto fe = FatalError::find(r->error());
    ASSERT_TRUE(fe);
    EXPECT_EQ(fe->Msg, c.want);
    EXPECT_FALSE(a.awaitState(StateReconnecting, 50ms));
  }
}

TEST(AgentConnect, KeyInUseIsRetriedWithItsTextAndTurnsFatalAfterItsLimit) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  srv->forceStatus(409, 1000);
  runningAgent a(optionsFor(*srv));
  auto st = a.awaitState(StateReconnecting);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Message.starts_with("bu cihaz anahtarıyla başka bir Quarno istemcisi")) << st->Message;
  EXPECT_TRUE(st->Message.ends_with("sonra yeniden denenecek"));
  auto fatal = a.awaitState(StateFatal);
  ASSERT_TRUE(fatal);
  auto r = a.awaitResult();
  ASSERT_TRUE(r && !*r);
  auto fe = FatalError::find(r->error());
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->Msg, fatal->Message);
  ASSERT_TRUE(fe->Cause);
  EXPECT_TRUE(fe->Cause->is(errDeviceKeyInUse));
  EXPECT_TRUE(r->error().is(errDeviceKeyInUse));
}

TEST(AgentConnect, RateLimitIsRetriedWithItsText) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  srv->forceStatus(429, 1);
  runningAgent a(optionsFor(*srv));
  auto st = a.awaitState(StateReconnecting);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Message.starts_with("sunucu çok fazla bağlantı denemesi nedeniyle bekletiyor (429), "));
  EXPECT_TRUE(a.awaitState(StateConnected));
}

TEST(AgentConnect, BackoffDoublesToItsCapAndALongConnectionResetsIt) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  srv->forceStatus(503, 5);
  auto o = optionsFor(*srv);
  o.timings.Random = [](std::uint64_t) { return std::uint64_t{0}; };
  o.timings.LongConnection = 150ms;
  runningAgent a(std::move(o));
  ASSERT_TRUE(a.awaitState(StateConnected));
  auto waits = a.awaitWaits(5);
  const std::vector<base::Duration> want = {20ms, 40ms, 80ms, 80ms, 80ms};
  EXPECT_EQ(waits, want);

  // A link that lived longer than the long-connection mark starts again from the first step.
  std::this_thread::sleep_for(200ms);
  auto conn = srv->connection(1, 2000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->drop());
  waits = a.awaitWaits(6);
  ASSERT_EQ(waits.size(), 6u);
  EXPECT_EQ(waits[5], 20ms);
  EXPECT_TRUE(a.awaitState(StateConnected));
}

TEST(AgentConnect, TheServiceMaximumCapsTheBackoff) {
  service::Options so;
  protocol::AgentSettings s;
  s.ReconnectMaxBackoffSec = 1;
  so.handshake.ack.Settings = s;
  auto srv = startServer(so);
  ASSERT_TRUE(srv);
  auto o = optionsFor(*srv);
  o.timings.BackoffStart = 400ms;
  o.timings.BackoffMax = 60s;
  o.timings.Random = [](std::uint64_t) { return std::uint64_t{0}; };
  runningAgent a(std::move(o));
  ASSERT_TRUE(a.awaitState(StateConnected));
  srv->forceStatus(503, 3);
  auto conn = srv->connection(1, 2000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->drop());
  auto waits = a.awaitWaits(3, 10s);
  const std::vector<base::Duration> want = {400ms, 800ms, 1s};
  EXPECT_EQ(waits, want);
}

}  // namespace
}  // namespace agent::testing
