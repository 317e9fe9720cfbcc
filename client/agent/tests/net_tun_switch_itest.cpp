// TUN switches of the agent whose system side is refused, fails or is slow,
// in a network namespace of the test's own: the system's driver runs behind
// a watcher that notes each step and can slow the pool's route.
#include <gmock/gmock.h>

#include <filesystem>
#include <future>

#include "base/strings.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/net_records.hpp"
#include "net_itest_util.hpp"
#include "net_tun_watched_os.hpp"
#include "netmap/dns_zone.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"
#include "wgnet/tun_mode.hpp"

namespace agent::testing {
namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(30);
constexpr auto kSlow = std::chrono::milliseconds(2000);
const std::string kPool = "100.64.0.0/24";
const std::string kResolver = "100.64.0.1";

// The command's output without the surrounding white space.
std::string shell(const std::string& line) {
  return std::string(base::trimSpace(fixtures::runShell(line, 10s).output));
}

bool tunGone() { return shell("ip link show dev quarno0 2>&1").find("does not exist") != std::string::npos; }
std::string poolRoutes() { return shell("ip -4 route show " + kPool); }

class TunSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    auto dir = fixtures::TempDir::create("agent-tun-switch");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
    auto o = pinnedOptions();
    o.NetKeyPath = (*dir_ / "wg.key").string();
    o.OnNetEvent = events_.callback();
    o.timings.NetTUNOptions = [os = os_](wgnet::TUNOptions& t) { t.OS = os; };
    service::Options so;
    so.net = service::NetScript{.tun = true, .dns = protocol::NetDNS{.Zone = std::string(netmap::kDNSZone)}};
    link_ = connectAgent(std::move(o), std::move(so));
    ASSERT_TRUE(link_.conn);
    auto reg = awaitRecord<protocol::NetRegister>(*link_.conn, "net_register");
    ASSERT_TRUE(reg);
    node_ = reg->WGPub;
    ASSERT_TRUE(events_.await("quarno net hazir: ", kSettle));
  }
  void TearDown() override {
    // The last switch's undo runs at the agent's stop; it need not wait.
    os_->slowUndo(std::chrono::milliseconds(0));
  }

  Agent& agent() { return link_.agent->agent(); }
  base::Result<localctl::TunInfo> up() { return switchTun(agent(), true); }
  base::Result<localctl::TunInfo> down() { return switchTun(agent(), false); }
  // The switch on from another thread, with the moment it returned.
  struct timedUp {
    base::Result<localctl::TunInfo> result;
    Clock::time_point at;
  };
  std::future<timedUp> upAside() {
    return std::async(std::launch::async, [this] {
      auto r = up();
      return timedUp{std::move(r), Clock::now()};
    });
  }
  bool modesAre(std::vector<bool> want) {
    return static_cast<bool>(link_.srv->awaitNetModes(
        node_, [&](const std::vector<bool>& v) { return v == want; }, kSettle));
  }

  std::shared_ptr<watchedOS> os_ = std::make_shared<watchedOS>(wgnet::linuxOS());
  std::optional<fixtures::TempDir> dir_;
  netEventLog events_;
  linked link_;
  std::string node_;
};

TEST_F(TunSwitch, AnAddressInsideThePoolRefusesTheSwitchBeforeAnythingIsMade) {
  ASSERT_EQ(fixtures::runShell("ip link add qn-clash type veth peer name qn-clash-b && "
                               "ip addr add 100.64.0.200/32 dev qn-clash && "
                               "ip link set qn-clash up && ip link set qn-clash-b up",
                               10s)
                .exit,
            0);
  auto refused = up();
  ASSERT_FALSE(refused);
  const auto pool = wireguard::Prefix::parse(kPool);
  ASSERT_TRUE(pool);
  const auto conflict = wgnet::PoolConflictError(*pool, {{"qn-clash", "100.64.0.200/32"}}).text();
  EXPECT_THAT(refused.error().text(), StartsWith(conflict + "\n(ajan servis olarak calismiyor"));
  EXPECT_TRUE(os_->steps().empty()) << ::testing::PrintToString(os_->steps());
  EXPECT_TRUE(tunGone());
  EXPECT_EQ(poolRoutes(), "");
  EXPECT_FALSE(agent().NetTunStatus().Active);
  EXPECT_FALSE(agent().NetTunStatus().Wanted);
  auto modes = link_.srv->netModes(node_);
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->empty());

  // Without the clash the same switch goes through.
  ASSERT_EQ(fixtures::runShell("ip link del qn-clash", 10s).exit, 0);
  auto on = up();
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->Active);
}

TEST_F(TunSwitch, AFailedDNSSetUpLeavesTUNOnAndTheSwitchBackUndoesOnlyTheRoute) {
  if (std::filesystem::exists("/run/systemd/resolve")) GTEST_SKIP() << "systemd-resolved runs: DNS is set up here";
  auto on = up();
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->Active);
  EXPECT_FALSE(on->DNSOK);
  EXPECT_EQ(on->DNSMethod, "");
  EXPECT_EQ(on->DNSNote, "systemd-resolved calismiyor: split-DNS kurulmadi");
  EXPECT_THAT(poolRoutes(), HasSubstr("dev quarno0"));

  auto off = down();
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->Active);
  EXPECT_THAT(os_->steps(), ElementsAre(watchedOS::created, watchedOS::routed, watchedOS::configured, watchedOS::dnsSet,
                                        watchedOS::unrouting, watchedOS::unrouted));
  EXPECT_EQ(poolRoutes(), "");
  EXPECT_TRUE(tunGone());
}

TEST_F(TunSwitch, WhileTheRouteIsSlowTheLinkAnswersPingsAndAMapSentMeanwhileIsInForce) {
  os_->slowConfigure(kSlow);
  auto pending = upAside();
  ASSERT_TRUE(os_->awaitStep(watchedOS::routed));
  // A name that only the map sent now carries, then a ping behind it on the link.
  ASSERT_TRUE(link_.srv->setNetDNS(
      protocol::NetDNS{.Zone = std::string(netmap::kDNSZone), .Records = {{.Name = "late", .IP = "100.64.0.77"}}}));
  ASSERT_TRUE(link_.conn->ping());
  auto pong = link_.conn->nextOfType("pong", kSettle);
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_FALSE(os_->noted(watchedOS::configured)) << "the pong waited for the switch";

  auto on = pending.get().result;
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->Active);
  const auto answer = shell("dig +short +time=5 +tries=2 @" + kResolver + " late." + std::string(netmap::kDNSZone));
  EXPECT_EQ(answer, "100.64.0.77");
}

TEST_F(TunSwitch, StoppingTheAgentDuringASlowRouteLeavesNoInterfaceOrRoute) {
  os_->slowConfigure(kSlow);
  auto pending = upAside();
  ASSERT_TRUE(os_->awaitStep(watchedOS::routed));
  EXPECT_THAT(poolRoutes(), HasSubstr("dev quarno0"));
  link_.agent->stop();
  auto on = pending.get().result;
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error().text(), StartsWith("wg dugumu hazir degil (sunucuya kayit bekleniyor)"));
  EXPECT_TRUE(os_->noted(watchedOS::unrouted));
  EXPECT_EQ(poolRoutes(), "");
  EXPECT_TRUE(tunGone());
}

TEST_F(TunSwitch, ASwitchOnDuringASlowSwitchOffWaitsForItAndEndsOnWithOneRoute) {
  auto first = up();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(events_.await("Mod B (TUN) acik"));
  os_->slowUndo(kSlow);
  auto pendingDown = std::async(std::launch::async, [this] { return down(); });
  ASSERT_TRUE(os_->awaitStep(watchedOS::unrouting));
  auto pendingUp = upAside();

  auto off = pendingDown.get();
  ASSERT_TRUE(off) << off.error().text();
  auto on = pendingUp.get();
  ASSERT_TRUE(on.result) << on.result.error().text();
  EXPECT_TRUE(on.result->Active);
  const auto unrouted = os_->awaitStep(watchedOS::unrouted);
  ASSERT_TRUE(unrouted);
  EXPECT_GE(on.at, *unrouted) << "the switch on did not wait for the switch off";
  // The second switch made its own interface and route after the first one's went.
  ASSERT_TRUE(os_->awaitStep(watchedOS::routed, 2));
  EXPECT_GE(*os_->awaitStep(watchedOS::routed, 2), *unrouted);
  const auto routes = poolRoutes();
  EXPECT_THAT(routes, HasSubstr("dev quarno0"));
  EXPECT_EQ(std::count(routes.begin(), routes.end(), '\n'), 0) << routes;
  EXPECT_TRUE(agent().NetTunStatus().Active);
  EXPECT_TRUE(events_.await("Mod B (TUN) kapali"));
  EXPECT_TRUE(events_.await("Mod B (TUN) acik"));
  EXPECT_TRUE(modesAre({true, false, true}));
}

}  // namespace
}  // namespace agent::testing
