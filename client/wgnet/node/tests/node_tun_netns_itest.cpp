// TUN mode with the Linux driver in a network namespace of the test's own: a
// real node (user-space stack, WireGuard device) over the recording
// transport switches onto a kernel TUN interface and back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "netstack_fixture/namespace.hpp"
#include "run_await.hpp"
#include "wgnet/node.hpp"
#include "wgnet_testkit/recording_transport.hpp"

namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class R>
std::string json(const R& r) {
  return *base::json::encode(r);
}

std::string shell(const std::string& line) { return fixtures::runShell(line, 10s).output; }

class NodeTUNNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    auto key = wgnet::GenerateKey();
    ASSERT_TRUE(key);
    node = wgnet::NewNode(io.get_executor(), base::Logger::discard(), tr, "me", *key);
    node->DisableDirect = true;
    node->HandleControl(base::Context(), "net_registered",
                        json(protocol::NetRegistered{.Type = "net_registered",
                                                     .NodeID = "n1",
                                                     .IP = "10.99.0.5",
                                                     .Name = "me",
                                                     .MTU = 1400,
                                                     .Kind = "desktop",
                                                     .TUN = true,
                                                     .Pool = "10.99.0.0/16"}));
    protocol::NetMap m{.Type = "net_map", .Epoch = 1, .Full = true};
    m.Peers = {protocol::NetPeer{
        .WGPub = base::encodeBase64(std::vector<std::uint8_t>(32, 7)), .IP = "10.99.0.7", .Name = "peer"}};
    node->HandleControl(base::Context(), "net_map", json(m));
    ASSERT_TRUE(node->UserStack());
    options.OS = wgnet::linuxOS();
  }
  void TearDown() override {
    if (!node) return;
    node->Close();
    run(node->Closed());
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return drive.run(std::move(op));
  }
  bool runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) { return drive.until(cond, limit); }
  std::size_t relayFrames() {
    std::lock_guard lock(tr->mu);
    return tr->batches.size();
  }

  asio::io_context io;
  wgnet::testing::ioDriver drive{io};
  std::shared_ptr<wgtest::recordingTransport> tr = std::make_shared<wgtest::recordingTransport>();
  std::shared_ptr<wgnet::Node> node;
  wgnet::TUNOptions options;
};

TEST_F(NodeTUNNetns, TheKernelRoutesThePoolIntoTheDeviceUntilTheSwitchBack) {
  const auto on = run(node->EnableTUN(options));
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->Interface, "quarno0");
  EXPECT_EQ(on->Platform, "linux");
  EXPECT_FALSE(node->UserStack());
  const auto link = shell("ip -o link show dev quarno0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(shell("ip -o -4 addr show dev quarno0").find("inet 10.99.0.5/32"), std::string::npos);
  EXPECT_NE(shell("ip -4 route show dev quarno0").find("10.99.0.0/16"), std::string::npos);

  // A connection of this computer to the peer leaves as the device's
  // handshake over the relay.
  const auto before = relayFrames();
  auto [ctx, cancel] = base::withTimeout(base::Context(), 300ms);
  auto dialed = run(node->DialContext(ctx, "tcp", "10.99.0.7:22"));
  cancel();
  EXPECT_FALSE(dialed);
  EXPECT_TRUE(runUntil([&] { return relayFrames() > before; }, 3s));

  ASSERT_TRUE(run(node->DisableTUN()));
  EXPECT_TRUE(node->UserStack());
  EXPECT_EQ(shell("ip -4 route show 10.99.0.0/16"), "");
  EXPECT_NE(shell("ip link show dev quarno0").find("does not exist"), std::string::npos);

  // And in again, for the close to take away.
  ASSERT_TRUE(run(node->EnableTUN(options)));
  node->Close();
  run(node->Closed());
  EXPECT_EQ(shell("ip -4 route show 10.99.0.0/16"), "");
  EXPECT_NE(shell("ip link show dev quarno0").find("does not exist"), std::string::npos);
}

}  // namespace
