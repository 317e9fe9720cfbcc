// What the agent does with each message of the service on a live link:
// answers, refusals, settings, goodbyes, bad input and the idle limit.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core_itest_util.hpp"
#include "i18n/i18n.hpp"

namespace agent::testing {
namespace {

namespace json = boost::json;


Options base() {
  Options o;
  o.ServerPinned = true;
  o.timings = fastTimings();
  return o;
}

TEST(AgentDispatch, PingIsAnsweredWithAPongCarryingMetrics) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->ping());
  auto pong = l.conn->nextOfType("pong", 5000ms);
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_TRUE(pong->as_object().contains("ts"));
  EXPECT_TRUE(pong->as_object().contains("metrics"));
  // A second ping within the reuse age carries the same sample.
  ASSERT_TRUE(l.conn->ping());
  auto pong2 = l.conn->nextOfType("pong", 5000ms);
  ASSERT_TRUE(pong2);
  EXPECT_EQ(pong->as_object().at("metrics"), pong2->as_object().at("metrics"));
}

TEST(AgentDispatch, ConfigUpdateReplacesTheTunnelsAndAppliesSettings) {
  auto o = base();
  o.NoTerminal = false;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  EXPECT_TRUE(l.agent->agent().Caps().TerminalEff);
  protocol::AgentSettings s;
  s.AllowTerminal = false;
  ASSERT_TRUE(l.conn->sendConfigUpdate({{"t2", {"new.example"}, "http://127.0.0.1:4000"}}, s));
  auto st = l.agent->awaitStatus([](const Status& s) { return !s.Tunnels.empty(); });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, StateConnected);
  EXPECT_EQ(st->Tunnels[0], (Tunnel{{"new.example"}, "http://127.0.0.1:4000"}));
  EXPECT_TRUE(l.agent->awaitLog("tunel yapilandirmasi guncellendi"));
  auto caps = l.agent->agent().Caps();
  EXPECT_TRUE(caps.TerminalCap);
  EXPECT_FALSE(caps.TerminalEff);
}

TEST(AgentDispatch, SettingsCannotRaiseALocalCeilingAndTheRefusalsAreSent) {
  service::Options so;
  protocol::AgentSettings s;
  s.AllowTerminal = true;
  s.AllowScreen = true;
  so.handshake.ack.Settings = s;
  auto o = base();
  o.NoTerminal = true;
  o.NoScreen = true;
  o.EnableDeploy = false;
  auto l = connectAgent(std::move(o), so);
  ASSERT_TRUE(l.conn);
  EXPECT_TRUE(l.agent->awaitLog("uzak ayar terminal izni acmak istedi ama yerel olarak kapali; YOK SAYILDI"));
  EXPECT_TRUE(l.agent->awaitLog("uzak ayar ekran izni acmak istedi ama yerel olarak kapali; YOK SAYILDI"));
  EXPECT_EQ(l.agent->agent().Caps(), (Caps{false, false, false, false}));

  auto& c = *l.conn;
  ASSERT_TRUE(c.sendText(R"({"type":"terminal_open","session_id":"s1","cols":80,"rows":24})"));
  auto te = c.nextRawOfType("terminal_exit", 5000ms);
  ASSERT_TRUE(te);
  EXPECT_EQ(*te, R"({"type":"terminal_exit","session_id":"s1","code":1,"message":"terminal erisimi bu istemcide kapatilmistir"})");
  EXPECT_TRUE(l.agent->awaitLog("terminal acma istegi reddedildi (izin kapali)"));

  ASSERT_TRUE(c.sendText(R"({"type":"screen_open","session_id":"v1"})"));
  auto se = c.nextRawOfType("screen_error", 5000ms);
  ASSERT_TRUE(se);
  EXPECT_EQ(*se, R"({"type":"screen_error","session_id":"v1","message":"ekran paylasimi bu istemcide kapatilmistir"})");

  ASSERT_TRUE(c.sendText(R"({"type":"file_list","req_id":7})"));
  auto fl = c.nextRawOfType("file_list_result", 5000ms);
  ASSERT_TRUE(fl);
  EXPECT_EQ(*fl, R"({"type":"file_list_result","req_id":7,"code":"disabled"})");

  ASSERT_TRUE(c.sendText(R"({"type":"file_open","xfer_id":9,"dir":"get","name":"a.txt"})"));
  auto fo = c.nextRawOfType("file_open_ack", 5000ms);
  ASSERT_TRUE(fo);
  EXPECT_EQ(*fo,
            R"({"type":"file_open_ack","xfer_id":9,"ok":false,"code":"disabled","message":"dosya aktarimi bu istemcide kapatilmistir"})");

  ASSERT_TRUE(c.sendText(R"({"type":"deploy_apply","app_id":"app1","deployment_id":"d1","services":[]})"));
  auto ev = c.nextOfType("deploy_event", 5000ms);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("app_id"), "app1");
  EXPECT_EQ(ev->at("deployment_id"), "d1");
  EXPECT_EQ(ev->at("step"), "create");
  EXPECT_EQ(ev->at("level"), "error");
  EXPECT_EQ(ev->at("message"), json::value(i18n::T("apps.rt.disabled")));
  EXPECT_GT(ev->at("at_unix_ms").to_number<std::int64_t>(), 0);
  auto ds = c.nextRawOfType("deploy_status", 5000ms);
  ASSERT_TRUE(ds);
  EXPECT_EQ(*ds, R"({"type":"deploy_status","app_id":"app1","deployment_id":"d1","state":"failed","services":[]})");

  // A refusal never ends the link.
  ASSERT_TRUE(c.ping());
  EXPECT_TRUE(c.nextOfType("pong", 5000ms));
  EXPECT_EQ(l.srv->connectionCount(), 1);
}

// A session id comes back in every message of its session: an open whose id
// is over 256 bytes is refused before any gate, and no log line carries it.
TEST(AgentDispatch, AnOutsizeSessionIDIsRefusedAtTheOpen) {
  auto o = base();
  o.NoTerminal = true;
  o.NoScreen = true;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  struct openCase {
    const char* open;
    const char* refusal;
    std::size_t idBytes;
    std::string message;
  };
  const openCase cases[] = {
      {"terminal_open", "terminal_exit", 256, "terminal erisimi bu istemcide kapatilmistir"},
      {"terminal_open", "terminal_exit", 257, "oturum kimligi cok uzun"},
      {"terminal_open", "terminal_exit", 900 * 1024, "oturum kimligi cok uzun"},
      {"screen_open", "screen_error", 256, "ekran paylasimi bu istemcide kapatilmistir"},
      {"screen_open", "screen_error", 257, "oturum kimligi cok uzun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.open) + " " + std::to_string(c.idBytes));
    const std::string id(c.idBytes, 'i');
    ASSERT_TRUE(l.conn->sendText(R"({"type":")" + std::string(c.open) + R"(","session_id":")" + id + R"("})"));
    auto refusal = l.conn->nextOfType(c.refusal, 5000ms);
    ASSERT_TRUE(refusal) << refusal.error().text();
    EXPECT_EQ(refusal->at("session_id"), json::value(id));
    EXPECT_EQ(refusal->at("message"), json::value(c.message));
    if (c.idBytes > 256) {
      EXPECT_TRUE(l.agent->logLinesWith(id.substr(0, 257)).empty()) << "the id reached the log";
    }
  }
  EXPECT_EQ(l.agent->logLinesWith("reddedildi (oturum kimligi cok uzun)").size(), 3u);
  ASSERT_TRUE(l.conn->ping());
  EXPECT_TRUE(l.conn->nextOfType("pong", 5000ms));
}

TEST(AgentDispatch, ByeVariants) {
  struct Case {
    std::string code, reason;
    std::optional<std::string> fatal;  // else the agent reconnects
  };
  const std::vector<Case> cases = {
      {"auth_revoked", "iptal", "sunucu token'i gecersiz kildi: iptal"},
      {"", "Token expired", "sunucu token'i gecersiz kildi: Token expired"},
      {"replaced", "baska oturum", std::nullopt},
      {"", "bakim", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.reason);
    auto l = connectAgent(base());
    ASSERT_TRUE(l.conn);
    ASSERT_TRUE(l.conn->sendBye(c.code, c.reason));
    if (c.fatal) {
      auto st = l.agent->awaitState(StateFatal);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Message, *c.fatal);
    } else {
      EXPECT_TRUE(l.agent->awaitState(StateReconnecting));
      EXPECT_TRUE(l.srv->awaitConnectionCount(2, 5000ms));
    }
    EXPECT_TRUE(l.agent->awaitLog("sunucu baglantiyi sonlandirdi"));
  }
}

TEST(AgentDispatch, CleanCloseWaitsShortlyAndKeepsTheStep) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  for (int i = 1; i <= 3; ++i) {
    auto conn = l.srv->connection(i, 5000ms);
    ASSERT_TRUE(conn);
    // Closed once its handshake is done: a close during the handshake is a failed handshake.
    ASSERT_TRUE(conn->awaitHello(5000ms));
    if (i > 1) {
      ASSERT_TRUE(l.agent->awaitState(StateConnected));
    }
    ASSERT_TRUE(conn->close(i == 2 ? 1001 : 1000, "restart"));
    ASSERT_TRUE(l.srv->awaitConnectionCount(i + 1, 5000ms));
  }
  auto waits = l.agent->awaitWaits(3);
  ASSERT_EQ(waits.size(), 3u);
  for (auto w : waits) {
    EXPECT_GE(w, 30ms);
    EXPECT_LT(w, 90ms);
  }
}

TEST(AgentDispatch, AlreadyConnectedCloseCountsAsKeyInUse) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->close(1008, "already connected"));
  auto st = l.agent->awaitState(StateReconnecting);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Message.starts_with("bu cihaz anahtarıyla")) << st->Message;
}

TEST(AgentDispatch, IdleLimitEndsAHalfDeadLink) {
  auto o = base();
  o.timings.MinIdle = 300ms;
  o.timings.DefaultHeartbeat = 10ms;
  service::Options so;
  so.handshake.ack.HeartbeatIntervalS = 0;
  auto l = connectAgent(std::move(o), so);
  ASSERT_TRUE(l.conn);
  EXPECT_TRUE(l.agent->awaitState(StateReconnecting));
  EXPECT_TRUE(l.agent->awaitLog("sunucudan 300ms boyunca veri gelmedi (baglanti yari olu)"));
}

TEST(AgentDispatch, BadInputIsSkippedAndTheLinkStaysUp) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  auto& c = *l.conn;
  ASSERT_TRUE(c.sendText("not json"));
  ASSERT_TRUE(c.sendText(R"({"type":"no_such_type"})"));
  ASSERT_TRUE(c.sendText(R"({"type":"terminal_open","session_id":5,"cols":"x"})"));
  ASSERT_TRUE(c.sendText(R"({"type":"config_update","tunnels":"nope"})"));
  ASSERT_TRUE(c.sendText(R"({"type":"window_update","req_id":1,"increment":9223372036854775807})"));
  ASSERT_TRUE(c.sendText(R"({"type":"http_request","req_id":"x"})"));
  ASSERT_TRUE(c.sendBinary(base::Bytes{1, 2, 3}));
  base::Bytes unknown(14, 0);
  unknown[0] = 42;
  ASSERT_TRUE(c.sendBinary(unknown));
  ASSERT_TRUE(c.sendFrame(protocol::FrameResponseBody, 1, 0, true, {}));
  ASSERT_TRUE(c.ping());
  EXPECT_TRUE(c.nextOfType("pong", 5000ms));
  EXPECT_TRUE(l.agent->awaitLog("cozulemeyen mesaj"));
  EXPECT_TRUE(l.agent->awaitLog("beklenmeyen mesaj tipi"));
  EXPECT_TRUE(l.agent->awaitLog("config_update cozulemedi"));
  EXPECT_TRUE(l.agent->awaitLog("http_request cozulemedi"));
  EXPECT_TRUE(l.agent->awaitLog("bozuk govde cercevesi"));
  EXPECT_TRUE(l.agent->awaitLog("sunucudan beklenmeyen cerceve tipi"));
  EXPECT_EQ(l.srv->connectionCount(), 1);
  EXPECT_FALSE(c.closed());
}

TEST(AgentDispatch, AnOversizedMessageEndsTheLink) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  // The agent drops the link part-way through, so the send itself may fail.
  (void)l.conn->sendText(std::string((1 << 20) + 1, ' '));
  EXPECT_TRUE(l.agent->awaitState(StateReconnecting));
  EXPECT_TRUE(l.srv->awaitConnectionCount(2, 5000ms));
}

TEST(AgentDispatch, RequestsWithoutALocalTargetAreAnsweredWithAnError) {
  auto l = connectAgent(base());
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->sendText(
      R"({"type":"http_request","req_id":5,"tunnel_id":"none","method":"GET","path":"/","query":"","headers":{},"has_body":false,"remote_addr":""})"));
  auto e = l.conn->nextRawOfType("http_error", 5000ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, R"({"type":"http_error","req_id":5,"code":"local_unreachable","message":"bu tunel icin yerel hedef tanimli degil"})");
}

}  // namespace
}  // namespace agent::testing
