// The HTTP/1.1 side of a WebSocket tunnel's open: targets, the replayed
// upgrade request and the local answer's head.
#include <gtest/gtest.h>

#include "tunnels/ws_wire.hpp"

namespace agent::tunnels {
namespace {

TEST(WSWire, TargetsGiveTheDialAddressWithTheSchemesPortAndTLSOnlyForTheTLSSchemes) {
  struct Case {
    std::string target, host, dial;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"http://localhost", "localhost", "localhost:80", false},
      {"wss://localhost", "localhost", "localhost:443", true},
      {"ws://127.0.0.1:8080", "127.0.0.1", "127.0.0.1:8080", false},
      {"HTTPS://Example.test:8443/base", "Example.test", "Example.test:8443", true},
      {"ws://[::1]:9000", "::1", "[::1]:9000", false},
      {"wss://[::1]", "::1", "[::1]:443", true},
      {"custom://host.lan", "host.lan", "host.lan:80", false},
  };
  for (const auto& c : cases) {
    auto t = parseWSTarget(c.target);
    ASSERT_TRUE(t) << c.target << ": " << t.error().text();
    EXPECT_EQ(t->host, c.host) << c.target;
    EXPECT_EQ(t->dialAddress, c.dial) << c.target;
    EXPECT_EQ(t->tls, c.tls) << c.target;
  }
}

TEST(WSWire, UnusableTargetsFailNamingTheTargetAsConfigured) {
  for (const std::string& bad : std::vector<std::string>{"localhost:3000", "ws://", "ws://[::1", "wss://host:99999", "ws://user@host"}) {
    auto t = parseWSTarget(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text().find("http"), std::string::npos) << t.error().text();
  }
  auto t = parseWSTarget("ws://[::1");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("\"ws://[::1\""), std::string::npos) << t.error().text();
}

TEST(WSWire, RequestURLKeepsThePathAsReceived) {
  EXPECT_EQ(wsRequestURL("localhost:80", "/a%2Fb/c", ""), "http://localhost:80/a%2Fb/c");
  EXPECT_EQ(wsRequestURL("[::1]:9000", "/chat", "room=1&x=%20"), "http://[::1]:9000/chat?room=1&x=%20");
}

// A visitor's query reaches the local service as it came, by the same rule
// for an HTTP request and a WebSocket open: only CR, LF and NUL refuse it, and
// only what a request line cannot carry is escaped.
TEST(WSWire, QueriesFollowTheRuleOfEveryRequest) {
  struct Case {
    std::string query;
    std::string wire;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"discount=50%", "discount=50%"},
      {"a=%zz&b=%2&c=%41", "a=%zz&b=%2&c=%41"},
      {"q=a|b{c}^\"<>'`\\", "q=a|b{c}^\"<>'`\\"},
      {"x=a b\tc", "x=a%20b%09c"},
      {std::string("d=\x7f\x01", 4), "d=%7F%01"},
      {"c=\xc3\xa7", "c=%C3%A7"},
      {"n=?/:@", "n=?/:@"},
      {"a=1\r\nX-Injected: 1", ""},
      {"a\nb", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(validRequestQuery(c.query), !c.wire.empty());
    if (c.wire.empty()) continue;
    auto ws = wsUpgradeRequest("localhost:80", "/p", c.query, {});
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ(ws->substr(0, ws->find("\r\n")), "GET /p?" + c.wire + " HTTP/1.1");
    auto http = parseLocalURL("http://localhost/p?" + c.query);
    ASSERT_TRUE(http) << http.error().text();
    EXPECT_EQ(http->target().target, "/p?" + c.wire);
  }
  // "#" would end the query on the request line.
  auto hash = wsUpgradeRequest("localhost:80", "/p", "a#b", {});
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("GET /p?a%23b HTTP/1.1\r\n")) << *hash;
}

TEST(WSWire, UpgradeRequestReplaysTheVisitorsFieldsUnderOurHostAndFraming) {
  protocol::Header h = {
      {"Connection", {"Upgrade"}},
      {"Upgrade", {"websocket"}},
      {"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
      {"Sec-Websocket-Version", {"13"}},
      {"Sec-Websocket-Protocol", {"chat", "superchat"}},
      {"Host", {"public.example"}},
      {"Content-Length", {"5"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Bad Name", {"x"}},
      {"", {"empty"}},
      {"X-Visitor", {"a", "b"}},
  };
  auto r = wsUpgradeRequest("127.0.0.1:8080", "/chat", "room=1", h);
  ASSERT_TRUE(r) << r.error().text();
  const std::string want =
      "GET /chat?room=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\n"
      "Connection: Upgrade\r\n"
      "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-Websocket-Protocol: chat\r\n"
      "Sec-Websocket-Protocol: superchat\r\n"
      "Sec-Websocket-Version: 13\r\n"
      "Upgrade: websocket\r\n"
      "X-Visitor: a\r\n"
      "X-Visitor: b\r\n"
      "\r\n";
  EXPECT_EQ(*r, want);
  // No query, no fields: the bare request.
  auto bare = wsUpgradeRequest("localhost:80", "/", "", {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "GET / HTTP/1.1\r\nHost: localhost:80\r\n\r\n");
}

TEST(WSWire, TheVisitorsHopByHopFieldsStayBehindButTheUpgradesOwnGoOn) {
  const struct {
    const char* name;
    protocol::Header in;
    std::string fields;  // what follows Host
  } cases[] = {
      {"hop fields and what Connection lists",
       {{"Connection", {"keep-alive, Upgrade, X-Hop"}},
        {"Upgrade", {"websocket"}},
        {"Sec-Websocket-Key", {"k"}},
        {"Sec-Websocket-Extensions", {"permessage-deflate"}},
        {"Keep-Alive", {"timeout=5"}},
        {"Proxy-Connection", {"keep-alive"}},
        {"Te", {"trailers"}},
        {"X-Hop", {"1"}},
        {"X-Kept", {"2"}}},
       "Connection: Upgrade\r\nSec-Websocket-Extensions: permessage-deflate\r\nSec-Websocket-Key: k\r\n"
       "Upgrade: websocket\r\nX-Kept: 2\r\n"},
      {"Connection naming the upgrade's own fields",
       {{"connection", {"Upgrade", "Sec-WebSocket-Key"}}, {"upgrade", {"websocket"}}, {"sec-websocket-key", {"k"}}},
       "connection: Upgrade\r\nsec-websocket-key: k\r\nupgrade: websocket\r\n"},
      {"no upgrade asked", {{"Connection", {"close"}}, {"X-A", {"1"}}}, "X-A: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wsUpgradeRequest("localhost:80", "/", "", c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "GET / HTTP/1.1\r\nHost: localhost:80\r\n" + c.fields + "\r\n");
  }
  // A field that is left out is still refused when it would split the request.
  auto smuggled = wsUpgradeRequest("localhost:80", "/", "", {{"Keep-Alive", {"5\r\nX-Injected: 1"}}});
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().text(), "gecersiz istek basligi: \"Keep-Alive\"");
}

TEST(WSWire, FieldValuesThatCouldSplitTheRequestRefuseIt) {
  for (const std::string& v : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    auto r = wsUpgradeRequest("localhost:80", "/", "", {{"X-Bad", {"fine", v}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "gecersiz istek basligi: \"X-Bad\"");
  }
}

TEST(WSWire, ResponseHeadParsesStatusCanonicalFieldsAndWhereTheStreamBegins) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "upgrade: websocket\r\n"
      "CONNECTION: Upgrade\r\n"
      "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "x-multi: 1\r\n"
      "X-Multi: 2\r\n"
      "\r\n";
  const std::string after = "\x81\x05hello";
  auto parsed = parseWSResponseHead(head + after);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(*parsed);
  const auto& h = **parsed;
  EXPECT_EQ(h.status, 101);
  EXPECT_EQ(h.size, head.size());
  EXPECT_EQ(h.headers.at("Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(h.headers.at("Connection"), std::vector<std::string>{"Upgrade"});
  EXPECT_EQ(h.headers.at("Sec-Websocket-Accept"), std::vector<std::string>{"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="});
  EXPECT_EQ(h.headers.at("X-Multi"), (std::vector<std::string>{"1", "2"}));

  // A refusal with a body: the head ends before the body. It reaches the
  // visitor over other hops, so this hop's own fields are left out; a 101
  // keeps them (above), the upgrade needs them.
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
      "X-Hop: 1\r\nUpgrade: h2c\r\nProxy-Connection: close\r\nX-Reason: no\r\n\r\n";
  auto r = parseWSResponseHead(refused + "nope");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 403);
  EXPECT_EQ((*r)->size, refused.size());
  const protocol::Header kept = {{"Content-Length", {"4"}}, {"X-Reason", {"no"}}};
  EXPECT_EQ((*r)->headers, kept);
}

TEST(WSWire, ResponseHeadWaitsForMoreRefusesGarbageAndCapsItsSize) {
  auto partial = parseWSResponseHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_FALSE(parseWSResponseHead("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
  EXPECT_FALSE(parseWSResponseHead("HTTP/1.1 abc Nope\r\n\r\n"));

  // A local service that never ends its head cannot make the agent hold more than the cap.
  std::string endless = "HTTP/1.1 101 Switching Protocols\r\n";
  while (endless.size() < wsMaxResponseHead) endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
  auto capped = parseWSResponseHead(endless);
  ASSERT_FALSE(capped);
  // Under the cap the same head is fine once it ends.
  auto small = parseWSResponseHead(endless.substr(0, endless.find("\r\n", 2000) + 2) + "\r\n", wsMaxResponseHead);
  EXPECT_TRUE(small);
}

}  // namespace
}  // namespace agent::tunnels
