// A local connect that fails, as each kind of tunnel reports it through the
// stand-in service: a refused or unreachable target with the dial's own
// error, and only a connect that outlives its limit as a time-out.
#include <gtest/gtest.h>

#include "core_itest_util.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/full_listener.hpp"
#include "fixtures/local_peer.hpp"
#include "protocol/envelope.hpp"
#include "protocol/http.hpp"
#include "protocol/tunnels.hpp"

namespace agent::testing {
namespace {

template <class T>
void send(service::Connection& conn, T record, std::string_view type) {
  record.Type = std::string(type);
  auto text = protocol::Marshal(record, type);
  ASSERT_TRUE(text);
  ASSERT_TRUE(conn.sendText(*text));
}

TEST(LocalDial, EveryTunnelReportsWhyItsConnectFailed) {
  auto closed = fixtures::freeLoopbackPort();
  ASSERT_TRUE(closed) << closed.error().text();
  auto full = fixtures::FullListener::start();
  ASSERT_TRUE(full) << full.error().text();
  struct Case {
    std::string name;
    std::string hostPort;
    std::string cause;  // after "dial tcp <hostPort>: "
    bool timedOut;
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1:" + std::to_string(*closed), "connect: connection refused", false},
      // TCP never connects to a multicast group: the kernel refuses the
      // connect before a packet is built, so nothing leaves the machine.
      {"unreachable", "224.0.1.1:9", "connect: network is unreachable", false},
      {"timed out", "127.0.0.1:" + std::to_string((*full)->port()), "i/o timeout", true},
  };
  service::Options so;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = std::to_string(i);
    so.handshake.ack.Tunnels.push_back({"h" + n, {"h" + n + ".localhost"}, "http://" + cases[i].hostPort});
    so.handshake.ack.Tunnels.push_back({"w" + n, {"w" + n + ".localhost"}, "ws://" + cases[i].hostPort});
    so.handshake.ack.Tunnels.push_back({"s" + n, {"s" + n + ".localhost"}, cases[i].hostPort});
  }
  auto o = pinnedOptions();
  o.timings.OriginDial = 300ms;
  o.timings.WSDial = 300ms;
  o.timings.StreamDial = 300ms;
  auto rig = connectAgent(std::move(o), std::move(so));
  ASSERT_TRUE(rig.conn);
  auto& conn = *rig.conn;
  const bool haveCurl = !fixtures::findProgram("curl").empty();

  std::uint64_t id = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto n = std::to_string(i);
    const std::string dialErr = "dial tcp " + c.hostPort + ": " + c.cause;

    protocol::HTTPRequest req;
    req.ReqID = ++id;
    req.TunnelID = "h" + n;
    req.Method = "GET";
    req.Path = "/";
    send(conn, req, protocol::TypeHTTPRequest);
    auto err = awaitRecord<protocol::HTTPError>(conn, protocol::TypeHTTPError);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->ReqID, id);
    EXPECT_EQ(err->Code, c.timedOut ? "upstream_timeout" : "local_unreachable");
    EXPECT_EQ(err->Message, c.timedOut ? "yerel servis zamaninda yanit vermedi" : dialErr);
    if (haveCurl) {
      // What a visitor sees of it.
      auto visit = fixtures::runCurl({"http://" + rig.srv->publicAddress("h" + n) + "/"});
      EXPECT_TRUE(visit.head.starts_with(c.timedOut ? "HTTP/1.1 504" : "HTTP/1.1 502")) << visit.head;
    }

    protocol::WSOpen ws;
    ws.ReqID = ++id;
    ws.TunnelID = "w" + n;
    ws.Path = "/";
    ws.Headers = protocol::Header{{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}};
    send(conn, ws, protocol::TypeWSOpen);
    auto accept = awaitRecord<protocol::WSAccept>(conn, protocol::TypeWSAccept);
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->ReqID, id);
    EXPECT_EQ(accept->Status, 0);
    EXPECT_EQ(accept->Code, "local_unreachable");
    EXPECT_EQ(accept->Message, "yerel servise baglanilamadi: " + dialErr);

    protocol::StreamOpen stream;
    stream.ReqID = ++id;
    stream.TunnelID = "s" + n;
    stream.Proto = "tcp";
    send(conn, stream, protocol::TypeStreamOpen);
    auto ack = awaitRecord<protocol::StreamAck>(conn, protocol::TypeStreamAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->ReqID, id);
    EXPECT_EQ(ack->Code, "local_unreachable");
    EXPECT_EQ(ack->Message, "yerel hedefe baglanilamadi: " + dialErr);
  }
}

}  // namespace
}  // namespace agent::testing
