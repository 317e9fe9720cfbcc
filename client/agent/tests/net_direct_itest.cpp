// Direct paths between two agents: the stand-in's STUN responder and punch
// broker bring them onto a direct path, which carries a share's traffic; a
// direct socket gone deaf sends them back to the relay without breaking the
// traffic, and a later punch brings the direct path back.
//
// Both agents live in this test's own namespace, so their only candidates are
// loopback addresses, which the environment lets them offer; nothing is sent
// to the computer's real interfaces.
#include <cstdlib>

#include "net_share_fixture.hpp"
#include "wgnet/path_timings.hpp"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Short enough that a dead path shows within seconds, long enough that a
// loaded machine's late pong does not kill a live one. Both agents use them.
const std::vector<std::pair<std::string_view, base::Duration>> kTimings = {
    {"step", 200ms},           {"probeInterval", 200ms}, {"probeWindow", 4s}, {"keepaliveIdle", 1s},
    {"keepaliveGap", 300ms},   {"directTimeout", 5s},    {"retryBase", 2s},   {"retryMax", 4s},
    {"statusDebounce", 100ms}, {"endpointEvery", 5s},
};
constexpr auto kDirectTimeout = 5s;

std::string timingsFlag() {
  std::string out;
  for (const auto& [name, d] : kTimings) {
    if (!out.empty()) out += ",";
    out += std::string(name) + "=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
           "ms";
  }
  return out;
}

class DirectBetweenAgents : public ShareBetweenAgents {
 protected:
  void SetUp() override {
    // Read by each node as it is made.
    ::setenv("QUARNO_NET_ALLOW_LOOPBACK", "1", 1);
    ShareBetweenAgents::SetUp();
  }
  void TearDown() override { ::unsetenv("QUARNO_NET_ALLOW_LOOPBACK"); }

  service::NetScript netScript() const override { return {.punch = true, .stunResponder = true}; }
  std::vector<std::string> peerArgs() const override { return {"--net-timings", timingsFlag()}; }
  std::vector<std::string> peerEnv() const override { return {"QUARNO_NET_ALLOW_LOOPBACK=1"}; }
  void tune(Options& o) const override {
    o.timings.NetDirectTimings = [](wgnet::DirectTimings& t) {
      for (const auto& [name, d] : kTimings) *wgnet::DirectTimingByName(t, name) = d;
    };
  }

  // Waits until `node`'s newest report shows `path` for the peer `peerKey`.
  base::Result<service::NetStatusRecord> awaitPath(const std::string& node, const std::string& peerKey,
                                                   std::string_view path, std::chrono::milliseconds limit = kSettle) {
    auto r = srv_->awaitNetStatus(
        node,
        [&](const service::NetStatusRecord& rec) {
          for (const auto& p : rec.latest.Paths) {
            if (p.PeerWGPub == peerKey) return p.Path == path;
          }
          return false;
        },
        limit);
    return r;
  }
};

TEST_F(DirectBetweenAgents, PunchedEndpointsGiveADirectPathThatCarriesTheShare) {
  startAgent();
  for (const auto* node : {&reg_.WGPub, &peerReg_.WGPub}) {
    auto endpoints = srv_->awaitNetEndpoints(*node, kSettle);
    ASSERT_TRUE(endpoints) << endpoints.error().text();
    // The loopback address, once from the interface and once as STUN saw it.
    EXPECT_THAT(*endpoints, ::testing::Contains(StartsWith("127.0.0.1:")));
  }
  // Each new peer in a map makes its node ask for a punch, which the stand-in
  // brokers with the endpoints it holds.
  auto ours = awaitPath(reg_.WGPub, peerReg_.WGPub, "direct");
  ASSERT_TRUE(ours) << ours.error().text() << "\n" << peerLog();
  auto theirs = awaitPath(peerReg_.WGPub, reg_.WGPub, "direct");
  ASSERT_TRUE(theirs) << theirs.error().text() << "\n" << peerLog();

  auto paths = agent().NetPaths();
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_EQ(paths->size(), 1u);
  EXPECT_EQ(paths->front().Path, "direct");
  EXPECT_THAT(paths->front().Addr, StartsWith("127.0.0.1:"));
  EXPECT_TRUE(paths->front().DirectCapable);
  EXPECT_TRUE(paths->front().Online);

  const auto before = NetTrafficForTesting(agent());
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  const auto page = pageThrough(*at);
  ASSERT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));
  // The connection's packets (handshake, request, acknowledgements, close)
  // left on the direct path.
  EXPECT_GE(NetTrafficForTesting(agent()).DirectTx - before.DirectTx, 4);
}

TEST_F(DirectBetweenAgents, ADeafDirectSocketFallsBackToTheRelayMidDownloadAndAPunchBringsItBack) {
  startAgent();
  ASSERT_TRUE(awaitPath(reg_.WGPub, peerReg_.WGPub, "direct")) << peerLog();
  ASSERT_TRUE(awaitPath(peerReg_.WGPub, reg_.WGPub, "direct")) << peerLog();
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  ASSERT_EQ(pageThrough(*at).exit, 0) << peerLog();

  // A download paced to outlast the fall-back.
  slowDownload download(*at, "/files/large", kLarge / 16);
  ASSERT_TRUE(download.awaitBody(256 * 1024)) << download.failure();
  const auto relayBefore = NetTrafficForTesting(agent()).RelayTx;
  const auto deaf = Clock::now();
  NetBlackholeDirectForTesting(agent(), true);
  auto relay = awaitPath(reg_.WGPub, peerReg_.WGPub, "relay");
  ASSERT_TRUE(relay) << relay.error().text();
  const auto fellBack = Clock::now() - deaf;
  // The path dies after the time-out, found at the next step and reported
  // after the debounce; a loaded machine may add a few seconds.
  // The last pong may be a keepalive period old when the socket goes deaf.
  EXPECT_LT(fellBack, kDirectTimeout + 200ms + 100ms + 10s) << "fell back after " << (fellBack / 1ms) << " ms";
  EXPECT_GE(fellBack, kDirectTimeout - 2s) << "the path was given up before its time-out";
  // The download went on through the relay to its last byte.
  EXPECT_EQ(download.awaitEnd(kBulkLimit), kLarge) << download.failure() << "\n" << peerLog();
  EXPECT_GT(NetTrafficForTesting(agent()).RelayTx, relayBefore);

  NetBlackholeDirectForTesting(agent(), false);
  auto punched = srv_->sendNetPunch(reg_.WGPub, peerReg_.WGPub);
  ASSERT_TRUE(punched) << punched.error().text();
  auto back = awaitPath(reg_.WGPub, peerReg_.WGPub, "direct");
  ASSERT_TRUE(back) << back.error().text() << "\n" << peerLog();
  const auto direct = NetTrafficForTesting(agent()).DirectTx;
  EXPECT_EQ(pageThrough(*at).exit, 0) << peerLog();
  EXPECT_GT(NetTrafficForTesting(agent()).DirectTx, direct);
}

}  // namespace
}  // namespace agent::testing
