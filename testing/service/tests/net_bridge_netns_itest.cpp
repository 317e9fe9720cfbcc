// A bridged peer that is a real WireGuard peer: wireguard-go in a network
// namespace joined to this test process's own. Its handshake initiation
// reaches a registered node as a relay frame from the peer's address.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/net_map.hpp"
#include "service/service.hpp"
#include "test_client.hpp"
#include "wgnet_testkit/go_namespace_peer.hpp"

namespace {

using namespace std::chrono_literals;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

TEST(NetBridgeNetns, WireguardGoHandshakeArrivesAsARelayFrameFromItsAddress) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  if (auto why = wgtest::GoNamespacePeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto peer = wgtest::GoNamespacePeer::create();
  ASSERT_TRUE(peer) << peer.error().text();
  auto& go = **peer;

  service::Options o;
  o.net = service::NetScript{};
  auto srv = service::Server::start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().text();
  auto node = testclient::Client::dial({.hostPort = (*srv)->hostPort()});
  ASSERT_EQ(node->status, 101) << node->error.message();
  ASSERT_FALSE(node->sendText(R"({"type":"hello","client_version":"dev","platform":"linux/amd64",)"
                              R"("features":["wg_net","wg_relay"]})"));
  ASSERT_TRUE(node->read());  // hello_ack
  const std::string nodeKey = wgtest::newKeyPair().publicB64;
  ASSERT_FALSE(node->sendText(R"({"type":"net_register","wg_pub":")" + nodeKey + R"("})"));
  auto registered = node->read();
  ASSERT_TRUE(registered);
  protocol::NetRegistered reg;
  ASSERT_TRUE(base::json::decode(registered->data, reg));

  auto bound =
      (*srv)->addBridgedPeer("go", go.keys().publicB64, go.tunnelIP(), go.endpoint(), go.callerAddress() + ":0");
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_TRUE(go.addPeer(nodeKey, reg.IP + "/32", *bound));
  // The ping cannot be answered (no device behind the node's key); it makes wireguard-go start a handshake.
  std::thread ping([&] { (void)go.run("ping -c 1 -W 2 " + reg.IP); });

  std::optional<protocol::FrameView> frame;
  std::string bytes;
  while (!frame) {
    auto m = node->read(5s);
    if (!m) break;
    if (!m->binary) continue;  // the maps
    bytes = std::move(m->data);
    auto f = protocol::DecodeBodyFrame(base::asBytes(bytes));
    ASSERT_TRUE(f);
    frame = *f;
  }
  ping.join();
  ASSERT_TRUE(frame) << "no relay frame: " << node->error.message();
  EXPECT_EQ(frame->kind, protocol::FrameNetRelay);
  EXPECT_EQ(frame->id, boost::asio::ip::make_address_v4(go.tunnelIP()).to_uint());
  // A WireGuard handshake initiation: message type 1, 148 bytes.
  ASSERT_EQ(frame->payload.size(), 148u);
  EXPECT_EQ(frame->payload[0], 1);
  EXPECT_EQ((*srv)->netCounters().bridgedIn, 1u);
}

}  // namespace
