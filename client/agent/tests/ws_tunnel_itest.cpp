// WebSocket tunnels end to end: the stand-in service, an agent and real local
// WebSocket servers on loopback (the echo fixture, nginx for refused upgrades
// and for wss). Visitors reach the stand-in's public port with a WebSocket
// client; exchanges that need a close look at the link are driven by hand
// with ids the test picks.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.hpp"
#include "core_itest_util.hpp"
#include "fixtures/full_listener.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/ws_echo.hpp"
#include "protocol/envelope.hpp"
#include "protocol/tunnels.hpp"

namespace agent::testing {
namespace {

using fixtures::WsClient;
using fixtures::WsEcho;

// A stand-in with the given tunnels and an agent connected to it.
struct Rig : linked {
  explicit Rig(std::vector<protocol::TunnelSpec> tunnels, std::function<void(Options&)> tune = {}) {
    service::Options so;
    so.handshake.ack.Tunnels = std::move(tunnels);
    auto o = pinnedOptions();
    if (tune) tune(o);
    static_cast<linked&>(*this) = connectAgent(std::move(o), std::move(so));
  }

  std::uint16_t publicPort(std::string_view tunnel) const {
    const auto a = srv->publicAddress(tunnel);
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  void open(std::uint64_t id, std::string tunnel, std::string path, std::string query = {},
            std::vector<std::string> caps = {}, protocol::Header headers = {}) {
    protocol::WSOpen o;
    o.Type = "ws_open";
    o.ReqID = id;
    o.TunnelID = std::move(tunnel);
    o.Path = std::move(path);
    o.Query = std::move(query);
    o.Headers = headers.empty() ? upgradeFields() : std::move(headers);
    o.Caps = std::move(caps);
    auto text = protocol::Marshal(o, protocol::TypeWSOpen);
    ASSERT_TRUE(text);
    ASSERT_TRUE(conn->sendText(*text));
  }
  void close(std::uint64_t id) {
    ASSERT_TRUE(conn->sendText(R"({"type":"ws_close","req_id":)" + std::to_string(id) + "}"));
  }
  // The next "ws_accept": raw and decoded.
  std::pair<std::string, protocol::WSAccept> accept(std::chrono::milliseconds timeout = 10s) {
    auto raw = conn->nextRawOfType("ws_accept", timeout);
    EXPECT_TRUE(raw) << raw.error().text();
    if (!raw) return {};
    protocol::WSAccept a;
    EXPECT_TRUE(base::json::decode(*raw, a)) << *raw;
    return {*raw, a};
  }
  // Whether a "ws_close" for `id` arrives within `timeout`.
  bool closed(std::uint64_t id, std::chrono::milliseconds timeout = 10s) {
    auto raw = conn->nextRawOfType("ws_close", timeout);
    if (!raw) return false;
    protocol::WSClose c;
    EXPECT_TRUE(base::json::decode(*raw, c));
    EXPECT_EQ(c.ReqID, id) << *raw;
    EXPECT_EQ(raw->find("reason"), std::string::npos) << *raw;
    return c.ReqID == id;
  }
  // Kind-3 payloads for `id` until `want` bytes arrived.
  std::string relayed(std::uint64_t id, std::size_t want, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    while (got.size() < want) {
      auto f = conn->nextFrame(timeout);
      if (!f) break;
      EXPECT_EQ(f->kind, protocol::FrameWSData);
      EXPECT_EQ(f->id, id);
      EXPECT_EQ(f->seq, 0u);
      EXPECT_FALSE(f->fin);
      EXPECT_LE(f->payload.size(), 32768u);
      got.append(base::asText(f->payload));
    }
    return got;
  }

  static protocol::Header upgradeFields() {
    return {{"Connection", {"Upgrade"}},
            {"Upgrade", {"websocket"}},
            {"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
            {"Sec-Websocket-Version", {"13"}}};
  }
};

// A WebSocket frame as a client sends it (masked, one frame, payload < 126 bytes).
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}
// The same frame as a server sends it (unmasked).
std::string serverFrame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  return f;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

#define START_ECHO(name)                          \
  auto name##_ = WsEcho::start();                 \
  ASSERT_TRUE(name##_) << name##_.error().text(); \
  auto& name = **name##_

TEST(WSTunnel, VisitorsMessagesEchoEndToEndWithLargeTransfersUnderCredit) {
  START_ECHO(echo);
  Rig rig({{"chat", {"chat.localhost"}, echo.url() + "/"}});
  ASSERT_TRUE(rig.conn);
  auto client = WsClient::connect(rig.publicPort("chat"), "/room/1?user=ada&x=%20", {{"X-Visitor", "v1"}});
  ASSERT_TRUE(client) << client.error().text();

  ASSERT_TRUE((*client)->send("merhaba", false));
  auto text = (*client)->read();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "merhaba");
  const std::string bin("\x00\x01\xfe\xff", 4);
  ASSERT_TRUE((*client)->send(bin, true));
  auto back = (*client)->read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->binary);
  EXPECT_EQ(back->data, bin);

  // Each message is larger than the 2 MiB window either way: it only passes
  // when both sides hand credit back as the bytes are absorbed.
  for (unsigned i = 0; i < 5; ++i) {
    const auto big = pattern(4u << 20, i);
    ASSERT_TRUE((*client)->send(big, true)) << i;
    auto echoed = (*client)->read();
    ASSERT_TRUE(echoed) << i << ": " << echoed.error().text();
    ASSERT_TRUE(echoed->data == big) << "message " << i << " differs";
  }

  // The local service saw the visitor's request replayed: path and query as
  // sent, Host naming the dial address once, the upgrade's own fields.
  ASSERT_EQ(echo.requests().size(), 1u);
  const auto seen = echo.requests().front();
  EXPECT_EQ(seen.target, "/room/1?user=ada&x=%20");
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(seen.count("Host"), 1);
  EXPECT_EQ(seen.header("X-Visitor"), "v1");
  EXPECT_EQ(seen.header("Upgrade"), "websocket");
  EXPECT_FALSE(seen.header("Sec-WebSocket-Key").empty());
  // The log names the target, but a visitor's query may hold keys: not it.
  EXPECT_FALSE(rig.agent->logLinesWith("/room/1?\u2026").empty());
  EXPECT_TRUE(rig.agent->logLinesWith("user=ada").empty()) << rig.agent->logLinesWith("user=ada").front();

  // The visitor's close goes through the tunnel; the local end closes and
  // the tunnel ends with it.
  ASSERT_TRUE((*client)->close());
  EXPECT_TRUE(echo.awaitEnded(1, 10s));
  // Nothing of the public tunnel reached the test's queue.
  for (const auto& m : rig.conn->pending()) {
    EXPECT_TRUE(m.binary || m.type.rfind("ws_", 0) != 0) << m.data;
    EXPECT_FALSE(m.binary) << "a frame leaked to the test";
  }
}

TEST(WSTunnel, BytesSentWithThe101ComeFirstAndALocalEndGivesOneClose) {
  START_ECHO(echo);
  Rig rig({{"echo", {"echo.localhost"}, echo.url()}});
  ASSERT_TRUE(rig.conn);

  rig.open(7, "echo", "/greet");
  auto [raw, a] = rig.accept();
  EXPECT_EQ(a.ReqID, 7u);
  EXPECT_EQ(a.Status, 101);
  ASSERT_TRUE(a.Headers);
  EXPECT_EQ(a.Headers->at("Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_TRUE(a.Headers->contains("Sec-Websocket-Accept"));
  EXPECT_EQ(raw.find("\"caps\""), std::string::npos) << "no credit was offered: " << raw;
  EXPECT_EQ(raw.find("\"code\""), std::string::npos) << raw;
  const std::string greeting = serverFrame(1, "hello-from-local");
  EXPECT_EQ(rig.relayed(7, greeting.size()), greeting);

  // "/bye" sends its last message and ends the connection: one "ws_close" after it.
  rig.open(8, "echo", "/bye");
  EXPECT_EQ(rig.accept().second.Status, 101);
  const std::string bye = serverFrame(1, "bye");
  EXPECT_EQ(rig.relayed(8, bye.size()), bye);
  EXPECT_TRUE(rig.closed(8));
  EXPECT_FALSE(rig.closed(8, 300ms)) << "a second ws_close";
}

TEST(WSTunnel, ServiceCloseIsAnsweredOnceAndCreditIsOfferedOnlyWhenAsked) {
  START_ECHO(echo);
  Rig rig({{"echo", {"echo.localhost"}, echo.url()}});
  ASSERT_TRUE(rig.conn);

  rig.open(11, "echo", "/", "", {"credit", "something_else"});
  auto [raw, a] = rig.accept();
  EXPECT_EQ(a.Status, 101);
  EXPECT_EQ(a.Caps, std::vector<std::string>{"credit"});
  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 11, 5, true, base::asBytes(clientFrame(2, "ping-bytes"))));
  EXPECT_EQ(rig.relayed(11, 12), serverFrame(2, "ping-bytes"));

  rig.close(11);
  EXPECT_TRUE(rig.closed(11));
  EXPECT_TRUE(echo.awaitEnded(1, 5s));
  // A second close and late data change nothing.
  rig.close(11);
  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 11, 0, false, base::asBytes(clientFrame(1, "late"))));
  EXPECT_FALSE(rig.closed(11, 300ms));
  EXPECT_FALSE(rig.conn->nextFrame(100ms));
}

TEST(WSTunnel, AnOpenThatReusesAnIdEndsTheOldTunnelAndLeavesTheNewOneAlone) {
  START_ECHO(echo);
  Rig rig({{"echo", {"echo.localhost"}, echo.url()}});
  ASSERT_TRUE(rig.conn);

  rig.open(21, "echo", "/", "", {"credit"});
  EXPECT_EQ(rig.accept().second.Status, 101);
  // The service gives the id to a new visitor: the old local connection
  // ends, and nothing of its clean-up reaches the new tunnel.
  rig.open(21, "echo", "/", "", {"credit"});
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_TRUE(echo.awaitEnded(1, 5s));
  EXPECT_FALSE(rig.closed(21, 300ms)) << "the old tunnel spoke for the id";

  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 21, 0, false, base::asBytes(clientFrame(2, "still-here"))));
  EXPECT_EQ(rig.relayed(21, 12), serverFrame(2, "still-here"));
  rig.close(21);
  EXPECT_TRUE(rig.closed(21));
  EXPECT_FALSE(rig.closed(21, 300ms)) << "a second ws_close";
}

TEST(WSTunnel, RefusedUpgradesReportTheLocalAnswerAndLeaveNothingOpen) {
  START_ECHO(echo);
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto nginx = fixtures::Nginx::start({.files = {{"page", 10}}});
  ASSERT_TRUE(nginx) << nginx.error().text();
  Rig rig({{"echo", {"echo.localhost"}, echo.url()}, {"web", {"web.localhost"}, nginx->httpURL()}});
  ASSERT_TRUE(rig.conn);

  rig.open(21, "web", "/files/page");
  auto [raw, a] = rig.accept();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Code, "not_upgraded");
  EXPECT_EQ(a.Message, "yerel servis WebSocket yukseltmesini reddetti");
  ASSERT_TRUE(a.Headers) << raw;
  EXPECT_TRUE(a.Headers->contains("Server")) << raw;
  EXPECT_EQ(raw.find("\"caps\""), std::string::npos);

  rig.open(22, "echo", "/refuse");
  auto refused = rig.accept().second;
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Code, "not_upgraded");
  ASSERT_TRUE(refused.Headers);
  EXPECT_EQ(refused.Headers->at("X-Refused"), std::vector<std::string>{"yes"});

  // A visitor gets the local refusal's status; one with no local answer gets 502.
  auto visitor = WsClient::connect(rig.publicPort("echo"), "/refuse", {}, 5s);
  ASSERT_FALSE(visitor);
  EXPECT_NE(visitor.error().text().find("(durum 403)"), std::string::npos) << visitor.error().text();

  // Nothing was registered: data and closes for those ids go nowhere.
  for (std::uint64_t id : {21u, 22u}) {
    ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, id, 0, false, base::asBytes(clientFrame(1, "x"))));
    rig.close(id);
  }
  EXPECT_FALSE(rig.closed(21, 300ms));
  EXPECT_FALSE(rig.conn->nextFrame(100ms));
}

TEST(WSTunnel, OpensThatCannotProceedAreRefusedWithStatusZeroAndNullHeaders) {
  auto closedPort = fixtures::freeLoopbackPort();
  ASSERT_TRUE(closedPort);
  START_ECHO(echo);
  const std::string echoURL = echo.url();
  Rig rig({{"meta", {"m"}, "ws://169.254.169.254"},
           {"ssh", {"s"}, "ws://127.0.0.1:22"},
           {"bad", {"b"}, "ws://[::1"},
           {"down", {"d"}, "ws://127.0.0.1:" + std::to_string(*closedPort)},
           {"echo", {"e"}, echoURL}});
  ASSERT_TRUE(rig.conn);

  struct Case {
    std::string tunnel, path, query;
    protocol::Header headers;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  auto withBad = Rig::upgradeFields();
  withBad["X-Bad"] = {"ok\r\nX-Injected: 1"};
  const std::vector<Case> cases = {
      {"nowhere", "/", "", {}, "bu tunel icin yerel hedef tanimli degil"},
      {"meta", "/", "", {}, "SSRF korumasi: hedef engellendi"},
      {"ssh",
       "/",
       "",
       {},
       "yerel servise baglanilamadi: port korumasi: hassas servis portuna tunelleme engellendi: 22"},
      {"bad", "/", "", {}, "gecersiz hedef: "},
      {"down", "/", "", {}, "yerel servise baglanilamadi: "},
      {"echo", "relative", "", {}, "gecersiz istek yolu"},
      {"echo", "/a b", "", {}, "gecersiz istek yolu"},
      {"echo", "/", "a=1 HTTP/1.1\r\nX-Injected: 1", {}, "gecersiz istek yolu"},
      {"echo", "/", "", withBad, "gecersiz istek basligi: \"X-Bad\""},
      {"echo", "/flood", "", {}, "yerel yanit okunamadi: "},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    rig.open(++id, c.tunnel, c.path, c.query, {"credit"}, c.headers);
    auto [raw, a] = rig.accept();
    EXPECT_EQ(a.ReqID, id);
    EXPECT_EQ(a.Status, 0) << raw;
    EXPECT_NE(raw.find("\"headers\":null"), std::string::npos) << raw;
    EXPECT_EQ(a.Code, "local_unreachable") << raw;
    EXPECT_EQ(raw.find("\"caps\""), std::string::npos) << raw;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(a.Message.starts_with(c.message) && a.Message.size() > c.message.size()) << a.Message;
    } else {
      EXPECT_EQ(a.Message, c.message);
    }
  }
  auto visitor = WsClient::connect(rig.publicPort("ssh"), "/", {}, 5s);
  ASSERT_FALSE(visitor);
  EXPECT_NE(visitor.error().text().find("(durum 502)"), std::string::npos) << visitor.error().text();

  // Only the one with an endless answer reached the local service.
  ASSERT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(echo.requests().front().target, "/flood");
}

TEST(WSTunnel, CloseDuringTheDialFailsTheOpenAndCloseAfterConnectEndsItRightAfterAccept) {
  auto full = fixtures::FullListener::start();
  ASSERT_TRUE(full) << full.error().text();
  START_ECHO(echo);
  Rig rig({{"full", {"f"}, "ws://127.0.0.1:" + std::to_string((*full)->port())}, {"echo", {"e"}, echo.url()}},
          [](Options& o) { o.timings.WSDial = 8s; });
  ASSERT_TRUE(rig.conn);

  const auto start = std::chrono::steady_clock::now();
  rig.open(31, "full", "/");
  std::this_thread::sleep_for(200ms);
  rig.close(31);
  auto [raw, a] = rig.accept(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the close did not stop the dial";
  EXPECT_EQ(a.Status, 0);
  EXPECT_TRUE(a.Message.starts_with("yerel servise baglanilamadi: ")) << a.Message;

  // Connected, request written, answer held back: the close comes now.
  rig.open(32, "echo", "/hold");
  ASSERT_TRUE(echo.awaitRequests(1, 5s));
  rig.close(32);
  std::this_thread::sleep_for(100ms);
  echo.releaseHeld();
  auto held = rig.accept();
  EXPECT_EQ(held.second.ReqID, 32u);
  EXPECT_EQ(held.second.Status, 101);
  EXPECT_TRUE(echo.awaitEnded(1, 5s)) << "the local connection stayed open";
  EXPECT_FALSE(rig.closed(32, 300ms)) << "no reader should have run";
}

TEST(WSTunnel, TheLinksEndClosesEveryLocalConnection) {
  START_ECHO(echo);
  Rig rig({{"echo", {"e"}, echo.url()}});
  ASSERT_TRUE(rig.conn);
  rig.open(41, "echo", "/");
  rig.open(42, "echo", "/", "", {"credit"});
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_EQ(echo.ended(), 0);
  ASSERT_TRUE(rig.conn->drop());
  EXPECT_TRUE(echo.awaitEnded(2, 5s));
  // The agent comes back on a new link and tunnels work there again.
  auto again = rig.srv->awaitConnection(10s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->awaitHello(5s));  // the open must follow the ack on the new link
  rig.conn = *again;
  rig.open(43, "echo", "/greet");
  EXPECT_EQ(rig.accept().second.Status, 101);
}

TEST(WSTunnel, ATargetChangedByTheServiceClosesItsOpenTunnelsOnly) {
  START_ECHO(echo);
  Rig rig({{"a", {"a"}, echo.url()}, {"b", {"b"}, echo.url()}});
  ASSERT_TRUE(rig.conn);
  rig.open(81, "a", "/");
  rig.open(82, "b", "/");
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_EQ(rig.accept().second.Status, 101);
  ASSERT_TRUE(rig.conn->sendConfigUpdate({{"a", {"a"}, echo.url() + "/moved"}, {"b", {"b"}, echo.url()}}));
  EXPECT_TRUE(rig.closed(81));
  EXPECT_TRUE(echo.awaitEnded(1, 5s));
  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 82, 0, false, base::asBytes(clientFrame(1, "kept"))));
  EXPECT_EQ(rig.relayed(82, 6), serverFrame(1, "kept"));
}

TEST(WSTunnel, ALocalServiceThatStopsReadingFailsOnlyItsOwnTunnel) {
  START_ECHO(echo);
  // Queue full: no credit, the service pushes far more than the queue and
  // the socket buffers hold.
  Rig rig({{"echo", {"e"}, echo.url()}});
  ASSERT_TRUE(rig.conn);
  rig.open(51, "echo", "/stall");
  rig.open(52, "echo", "/");
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_EQ(rig.accept().second.Status, 101);
  const std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 400 && rig.agent->logLinesWith("ws yazma kuyrugu basarisiz").empty(); ++i) {
    ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 51, 0, false, base::asBytes(chunk)));
  }
  EXPECT_TRUE(rig.agent->awaitLog("ws yazma kuyrugu basarisiz", 10s));
  const auto lines = rig.agent->logLinesWith("ws yazma kuyrugu basarisiz");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("yazma kuyrugu doldu"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("req_id=51"), std::string::npos) << lines.front();
  EXPECT_TRUE(rig.closed(51));
  // The other tunnel still echoes.
  ASSERT_TRUE(rig.conn->sendFrame(protocol::FrameWSData, 52, 0, false, base::asBytes(clientFrame(1, "still"))));
  std::string echoed;
  for (int i = 0; i < 50 && echoed.size() < 7; ++i) {
    auto f = rig.conn->nextFrame(5s);
    ASSERT_TRUE(f);
    if (f->kind == protocol::FrameWSData && f->id == 52) echoed.append(base::asText(f->payload));
  }
  EXPECT_EQ(echoed, serverFrame(1, "still"));
}

TEST(WSTunnel, AWriteTimeOutUnderCreditFailsOnlyItsOwnTunnel) {
  START_ECHO(echo);
  Rig rig({{"echo", {"e"}, echo.url()}}, [](Options& o) { o.timings.LocalBodyWrite = 500ms; });
  ASSERT_TRUE(rig.conn);
  auto stalled = WsClient::connect(rig.publicPort("echo"), "/stall", {}, 15s);
  ASSERT_TRUE(stalled) << stalled.error().text();
  auto healthy = WsClient::connect(rig.publicPort("echo"), "/");
  ASSERT_TRUE(healthy) << healthy.error().text();
  // Credit keeps the agent's queue small; the local write times out instead.
  (void)(*stalled)->send(pattern(32u << 20, 1), true);
  EXPECT_TRUE(rig.agent->awaitLog("yerel servise yazim zaman asimina ugradi", 15s));
  EXPECT_FALSE((*stalled)->read()) << "the stalled visitor's tunnel should have ended";
  ASSERT_TRUE((*healthy)->send("alive", false));
  auto reply = (*healthy)->read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->data, "alive");
}

TEST(WSTunnel, WssTargetsRunTLSAgainstTheSystemTrustThroughNginx) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  START_ECHO(echo);
  auto nginx = fixtures::Nginx::start({.wsUpstreamPort = echo.port()});
  ASSERT_TRUE(nginx) << nginx.error().text();
  // The agent trusts the system store; the test's CA reaches it through
  // SSL_CERT_FILE, read when the session first needs TLS.
  ::setenv("SSL_CERT_FILE", nginx->caFile().c_str(), 1);
  Rig rig({{"secure", {"s"}, "wss://localhost:" + std::to_string(nginx->httpsPort())},
           {"plain", {"p"}, "wss://127.0.0.1:" + std::to_string(echo.port())}});
  ASSERT_TRUE(rig.conn);
  auto client = WsClient::connect(rig.publicPort("secure"), "/ws/chat?q=1");
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->send("over tls", false));
  auto back = (*client)->read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->data, "over tls");
  ASSERT_TRUE(echo.awaitRequests(1, 5s));
  EXPECT_EQ(echo.requests().front().target, "/chat?q=1");
  ASSERT_TRUE((*client)->close());

  // A local service that does not speak TLS fails the handshake.
  rig.open(61, "plain", "/");
  auto [raw, a] = rig.accept();
  EXPECT_EQ(a.Status, 0);
  EXPECT_TRUE(a.Message.starts_with("yerel TLS el sikismasi basarisiz: ")) << a.Message;
  ::unsetenv("SSL_CERT_FILE");
}

TEST(WSTunnel, OpensBeyondTheBoundAreRefusedLikeAFailedDial) {
  START_ECHO(echo);
  Rig rig({{"echo", {"e"}, echo.url()}}, [](Options& o) { o.timings.WSMaxTunnels = 2; });
  ASSERT_TRUE(rig.conn);
  rig.open(71, "echo", "/");
  rig.open(72, "echo", "/");
  EXPECT_EQ(rig.accept().second.Status, 101);
  EXPECT_EQ(rig.accept().second.Status, 101);
  rig.open(73, "echo", "/");
  auto [raw, a] = rig.accept();
  EXPECT_EQ(a.ReqID, 73u);
  EXPECT_EQ(a.Status, 0);
  EXPECT_EQ(a.Code, "local_unreachable");
  EXPECT_TRUE(a.Message.starts_with("yerel servise baglanilamadi: ")) << a.Message;
  // A closed tunnel frees its place.
  rig.close(71);
  EXPECT_TRUE(rig.closed(71));
  rig.open(74, "echo", "/");
  EXPECT_EQ(rig.accept().second.Status, 101);
}

}  // namespace
}  // namespace agent::testing
