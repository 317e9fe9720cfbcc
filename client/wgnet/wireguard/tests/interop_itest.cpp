// Our device against wireguard-go across two network namespaces: ping and
// TCP both ways with either side starting the handshake, a 16 MiB transfer
// through many rekeys, status on both sides, removing and re-adding the
// peer, and a spoofed inner source dropped by us.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fixtures/temp_dir.hpp"
#include "wgnet_testkit/netns_pair.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wgtest;

std::unique_ptr<NetnsPair> makePair(PeerSetup ours = {}, PeerSetup go = {.kind = Kind::WireguardGo}) {
  auto pair = NetnsPair::create(QN_WG_PEER_PATH, std::move(ours), std::move(go));
  EXPECT_TRUE(pair) << (pair ? "" : pair.error().text());
  return pair ? std::move(*pair) : nullptr;
}

bool ping(NetnsPair& p, Side from, const std::string& extra = "") {
  const Side to = from == A ? B : A;
  return p.run(from, "ping -c 3 -i 0.2 -W 3 " + extra + " " + NetnsPair::tunnelIP(to) + " >/dev/null").exit == 0;
}

std::uint64_t ourDrop(NetnsPair& p, const char* name) {
  auto st = p.status(A);
  if (!st) return ~0ull;
  return boost::json::parse(*st).at("drops").at(name).to_number<std::uint64_t>();
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsPair::unavailable(true); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(Interop, PingWorksBothWaysWhicheverSideStarts) {
  for (Side first : {A, B}) {
    auto p = makePair();
    ASSERT_TRUE(p);
    EXPECT_TRUE(ping(*p, first)) << "first ping from side " << first;
    EXPECT_TRUE(ping(*p, first == A ? B : A));
  }
}

TEST_F(Interop, TcpBothWaysAndSixteenMegabytesThroughRekeys) {
  // Our side renews its session every half second during the transfer.
  auto p = makePair({.extraArgs = {"--rekey-after-ms", "500", "--rekey-timeout-ms", "500"}});
  ASSERT_TRUE(p);
  auto dir = fixtures::TempDir::create("quarno-wg-www");
  ASSERT_TRUE(dir);
  const auto www = dir->path().string();
  ASSERT_EQ(fixtures::runShell("mkdir -p " + www + "/tmp && head -c 16777216 /dev/urandom > " + www + "/blob").exit, 0);
  const std::string conf = "pid " + www + "/nginx.pid; error_log " + www +
                           "/error.log; events {} http { access_log off; " + "client_body_temp_path " + www +
                           "/tmp; proxy_temp_path " + www + "/tmp; fastcgi_temp_path " + www +
                           "/tmp; uwsgi_temp_path " + www + "/tmp; scgi_temp_path " + www +
                           "/tmp; server { listen 10.9.0.2:8080; root " + www + "; } }";
  ASSERT_EQ(fixtures::runShell("printf '%s' '" + conf + "' > " + www + "/nginx.conf").exit, 0);
  auto nginx = p->spawn(B, "nginx -p " + www + " -c " + www + "/nginx.conf -g 'daemon off; master_process off;'");
  ASSERT_TRUE(nginx);
  auto echo = p->spawn(A, "socat TCP-LISTEN:7000,bind=10.9.0.1,reuseaddr,fork EXEC:cat");
  ASSERT_TRUE(echo);
  std::this_thread::sleep_for(300ms);

  // Through us to wireguard-go's side: 16 MiB, slowed so that rekeys happen mid-transfer.
  auto got = p->run(A, "curl -sf --max-time 60 --limit-rate 6M http://10.9.0.2:8080/blob | sha256sum", 90s);
  ASSERT_EQ(got.exit, 0) << got.output;
  auto want = fixtures::runShell("sha256sum < " + www + "/blob");
  EXPECT_EQ(got.output, want.output) << "bytes changed on the way";
  EXPECT_GE(ourDrop(*p, "handshakes"), 3u) << "the transfer crossed several sessions";

  // From wireguard-go's side to a TCP echo behind us.
  auto echoed = p->run(B, "printf \"hello through the tunnel\" | socat -t 2 - TCP:10.9.0.1:7000", 20s);
  EXPECT_EQ(echoed.output, "hello through the tunnel");
  (void)nginx->stop();
  (void)echo->stop();
}

TEST_F(Interop, StatusRemovalAndASpoofedSource) {
  auto p = makePair({}, {.kind = Kind::WireguardGo, .extraAddress = "10.9.0.66/24"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(ping(*p, A));

  // wireguard-go shows our handshake and traffic: dump columns of the peer line
  // are key, psk, endpoint, allowed, latest handshake, rx, tx, keepalive.
  auto shown = p->status(B);
  ASSERT_TRUE(shown);
  const auto peerLine = shown->substr(shown->find('\n') + 1);
  std::istringstream cols(peerLine);
  std::string key, psk, endpoint, allowedIPs;
  std::uint64_t handshake = 0, rx = 0, tx = 0;
  cols >> key >> psk >> endpoint >> allowedIPs >> handshake >> rx >> tx;
  EXPECT_EQ(endpoint, "192.168.77.1:51820");
  EXPECT_GT(handshake, 0u);
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
  auto ours = p->status(A);
  ASSERT_TRUE(ours);
  const auto peer = boost::json::parse(*ours).at("peers").at(0);
  EXPECT_GT(peer.at("last_handshake").to_number<std::int64_t>(), 0);
  EXPECT_GT(peer.at("rx").to_number<std::uint64_t>(), 0u);

  // A ping from an address we never allowed for that peer is dropped and counted.
  const auto before = ourDrop(*p, "bad_source");
  EXPECT_FALSE(ping(*p, B, "-c 2 -I 10.9.0.66"));
  EXPECT_GE(ourDrop(*p, "bad_source"), before + 2);

  // Removing the peer ends the traffic; adding it again brings it back.
  ASSERT_TRUE(p->reconfigure(A, "public_key=" + p->publicKeyHex(B) + "\nremove=true\n"));
  EXPECT_FALSE(ping(*p, A, "-c 1 -W 1"));
  ASSERT_TRUE(p->reconfigure(A, p->peerConfig(A)));
  EXPECT_TRUE(ping(*p, A));
  EXPECT_TRUE(ping(*p, B));
}

}  // namespace
