// wireguard-go in a named namespace joined to this test process's own
// namespace: the underlay carries datagrams both ways, and a WireGuard peer
// in this namespace (wg_peer) reaches it through a real tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "netstack_fixture/namespace.hpp"
#include "wgnet_testkit/go_namespace_peer.hpp"

namespace {

using namespace std::chrono_literals;
using wgtest::GoNamespacePeer;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

class GoNamespacePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    if (auto why = GoNamespacePeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto made = GoNamespacePeer::create();
    ASSERT_TRUE(made) << made.error().text();
    peer_ = std::move(*made);
  }

  std::unique_ptr<GoNamespacePeer> peer_;
};

TEST_F(GoNamespacePeerTest, UnderlayCarriesDatagramsAndPingsBothWays) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, peer_->callerAddress().c_str(), &at.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "the caller's veth address is ours";
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));

  const auto sent = peer_->run("printf hello | socat -u - UDP4-SENDTO:" + peer_->callerAddress() + ":" + port);
  EXPECT_EQ(sent.exit, 0) << sent.output;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no datagram arrived";
  char buf[64];
  sockaddr_in from{};
  len = sizeof from;
  auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "hello");
  char fromText[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  EXPECT_EQ(std::string(fromText), peer_->peerAddress());

  // A program spawned there answers this process: a UDP echo, asked until it listens.
  auto echo = peer_->spawn("socat UDP4-RECVFROM:7007,fork EXEC:cat");
  ASSERT_TRUE(echo) << echo.error().text();
  from.sin_port = htons(7007);
  std::string answer;
  for (int i = 0; i < 25 && answer.empty(); ++i) {
    ASSERT_EQ(::sendto(fd, "echo me", 7, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 7);
    if (::poll(&p, 1, 200) != 1) continue;
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer, "echo me");

  EXPECT_EQ(fixtures::runShell("ping -c 1 -W 3 " + peer_->peerAddress()).exit, 0);
  EXPECT_EQ(peer_->run("ping -c 1 -W 3 " + peer_->callerAddress()).exit, 0);
}

TEST_F(GoNamespacePeerTest, APeerInThisNamespaceReachesItThroughTheTunnel) {
  auto dir = fixtures::TempDir::create("quarno-wggo-test");
  ASSERT_TRUE(dir) << dir.error().text();
  const auto ours = wgtest::newKeyPair();
  const auto config = dir->path() / "ours.conf";
  std::ofstream(config) << "private_key=" << ours.privateHex << "\npublic_key=" << peer_->keys().publicHex
                        << "\nallowed_ip=" << peer_->tunnelIP() << "/32\nendpoint=" << peer_->endpoint() << "\n";
  auto wg = fixtures::ChildProcess::start({.program = QN_WG_PEER_PATH,
                                           .args = {"--tun", "wgq0", "--mtu", "1380", "--addr", "100.64.0.2/24",
                                                    "--port", "51821", "--config", config.string()},
                                           .env = fixtures::inheritEnv({"PATH"})});
  ASSERT_TRUE(wg) << wg.error().text();
  ASSERT_TRUE(wg->awaitJSON([](const auto& o) { return o.contains("ready"); }, 10s));

  // Before wireguard-go knows our key, nothing gets through.
  EXPECT_NE(peer_->run("ping -c 1 -W 1 100.64.0.2").exit, 0);
  ASSERT_TRUE(peer_->addPeer(ours.publicB64, "100.64.0.2/32", peer_->callerAddress() + ":51821"));
  const auto ping = peer_->run("ping -c 3 -i 0.2 -W 3 100.64.0.2");
  EXPECT_EQ(ping.exit, 0) << ping.output;
  auto shown = peer_->status();
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_NE(shown->find(ours.publicB64), std::string::npos) << *shown;
  EXPECT_NE(shown->find(peer_->keys().publicB64 + "\t51820"), std::string::npos) << *shown;
}

}  // namespace
