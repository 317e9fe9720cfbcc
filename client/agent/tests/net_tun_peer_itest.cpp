// TUN mode against a real peer: the test's own agent switches onto quarno0
// while quarno-agent-host, in user-space mode on the same stand-in, is the
// peer. Both share the test's network namespace (the peer uses no kernel
// interface). The system's own programs (ping, curl, dig) reach the peer
// through quarno0, and the peer reaches this side's nginx as the network's
// access rules allow.
#include <gmock/gmock.h>

#include <thread>

#include "base/strings.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/net_records.hpp"
#include "net_itest_util.hpp"
#include "net_peer_host.hpp"
#include "netmap/dns_zone.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {
namespace {

// Entered before any thread starts; the peer, nginx and the commands are born in it too.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Waits are generous for a loaded CI machine; each ends once its condition holds.
constexpr auto kSettle = std::chrono::seconds(30);
constexpr std::uint64_t kPage = 4096;
const std::string kPeerName = "tun-peer";
const std::string kResolver = "100.64.0.1";

// The command's output without the surrounding white space.
std::string shell(const std::string& line) {
  return std::string(base::trimSpace(fixtures::runShell(line, 60s).output));
}

std::string missingProgram() {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) return why;
  for (const char* p : {"curl", "dig", "ping", "unshare", "hostname"}) {
    if (fixtures::findProgram(p).empty()) return std::string(p) + " is not installed";
  }
  return {};
}

// True once `cond` holds, asked again every 50 ms until `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kSettle) {
  for (const auto end = Clock::now() + limit;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class TunWithAPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    if (auto why = missingProgram(); !why.empty()) GTEST_SKIP() << why;
    auto dir = fixtures::TempDir::create("agent-tun-peer");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
    // On every address: the peer reaches it through quarno0.
    auto nginx = fixtures::Nginx::start({.files = {{"page", kPage}}, .allAddresses = true});
    ASSERT_TRUE(nginx) << nginx.error().text();
    nginx_.emplace(std::move(*nginx));

    srv_ = startTLSNetServer(
        *dir_ / "ca.crt", {.tun = true, .alog = true, .dns = protocol::NetDNS{.Zone = std::string(netmap::kDNSZone)}});
    ASSERT_TRUE(srv_);

    // Our agent shares nginx before the peer comes, so that the peer's first
    // map offers the share to its access listener.
    auto o = tlsNetOptions(srv_->hostPort(), *dir_ / "ca.crt", *dir_ / "ours" / "wg.key");
    o.NetShares = {{.Name = "ours", .Port = nginx_->httpPort(), .Proto = "tcp", .To = {{"group", "all"}}}};
    o.NetALogInterval = std::chrono::seconds(1);
    o.OnNetEvent = events_.callback();
    agent_ = std::make_unique<runningAgent>(std::move(o));
    auto link = awaitNetLink(*srv_, kSettle);
    ASSERT_TRUE(link);
    conn_ = link->conn;
    reg_ = link->reg;
    auto made = events_.await("paylasim ", kSettle);
    ASSERT_TRUE(made);
    ASSERT_THAT(*made, ::testing::StartsWith("paylasim olusturuldu: "));

    startPeer();
    auto peerLink = awaitNetLink(*srv_, kSettle);
    ASSERT_TRUE(peerLink);
    peerIP_ = waitForPeerIP();
    ASSERT_FALSE(peerIP_.empty()) << "the peer never reached our map\n" << peerLog();
    ourIP_ = agent().NetTunStatus().IP;
  }

  // The peer in a UTS namespace of its own, so that the network knows it by a
  // name of ours: it shares nginx too, and listens on loopback for our share.
  void startPeer() {
    auto port = fixtures::freeLoopbackPort();
    ASSERT_TRUE(port) << port.error().text();
    access_ = "127.0.0.1:" + std::to_string(*port);
    auto child = startPeerHost(
        dir_->path(), srv_->url(),
        {.args = {"--net-share", "theirs=" + std::to_string(nginx_->httpPort()) + "/tcp@group:all", "--net-access",
                  "ours=" + access_},
         .launcher = {fixtures::findProgram("unshare").string(), "--uts", "/bin/sh", "-c",
                      fixtures::findProgram("hostname").string() + " " + kPeerName + " && exec \"$0\" \"$@\""}});
    ASSERT_TRUE(child) << child.error().text();
    peer_.emplace(std::move(*child));
    auto listening = awaitPeerEvent(*peer_, "erisim", kSettle);
    ASSERT_TRUE(listening) << listening.error().text() << "\n" << peerLog();
    ASSERT_EQ(*listening, "erisim: ours -> " + access_);
  }

  // The peer's address once our map has its share.
  std::string waitForPeerIP() {
    std::string ip;
    eventually([&] {
      auto in = agent().NetSharesIn();
      if (in && in->size() == 1 && in->front().OwnerName == kPeerName) ip = in->front().OwnerIP;
      return !ip.empty();
    });
    return ip;
  }

  Agent& agent() { return agent_->agent(); }
  base::Result<localctl::TunInfo> up() { return switchTun(agent(), true); }
  base::Result<localctl::TunInfo> down() { return switchTun(agent(), false); }

  // Our nginx's page through the peer's access listener, i.e. a connection
  // the peer opens to our share.
  fixtures::CurlResult pageFromThePeer(int maxSeconds) {
    return fixtures::runCurl({"-sS", "--max-time", std::to_string(maxSeconds), "http://" + access_ + "/files/page"});
  }
  // The same, tried until it comes: a map on either side may still be on its way.
  bool peerReachesUs() {
    return eventually([&] { return pageFromThePeer(10).body == fixtures::Nginx::expectedContent(kPage); });
  }

  // How many access-log reports our node sent so far.
  std::size_t reportsSoFar() const {
    auto logs = srv_->netAccessLogs(reg_.WGPub);
    return logs ? logs->size() : 0;
  }
  // Waits for an entry of the peer's connections to our nginx with this
  // decision, in a report after the first `skip`.
  std::optional<protocol::NetAccessEntry> awaitLogged(const std::string& decision, std::size_t skip) {
    std::optional<protocol::NetAccessEntry> found;
    const auto port = static_cast<std::int64_t>(nginx_->httpPort());
    (void)srv_->awaitNetAccessLogs(
        reg_.WGPub,
        [&](const std::vector<protocol::NetAccessLog>& logs) {
          for (std::size_t i = skip; i < logs.size(); ++i) {
            for (const auto& e : logs[i].Entries) {
              if (e.SrcIP == peerIP_ && e.Proto == "tcp" && e.Port == port && e.Decision == decision) found = e;
            }
          }
          return found.has_value();
        },
        kSettle);
    return found;
  }

  // A round trip we start to the peer: a handshake of our current device.
  // In TUN mode a ping from this computer; in user-space mode the peer's
  // share through an access listener of ours.
  void speakFirst() {
    if (agent().NetTunStatus().Active) {
      const auto ping = fixtures::runShell("ping -n -c 1 -w 20 " + peerIP_, 30s);
      ASSERT_EQ(ping.exit, 0) << ping.output << "\n" << peerLog();
      return;
    }
    auto at = awaitHere(agent().AccessOpen(base::Context::background(), "theirs", "127.0.0.1:0"));
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_TRUE(eventually([&] {
      return fixtures::runCurl({"-sS", "--max-time", "10", "http://" + *at + "/files/page"}).body ==
             fixtures::Nginx::expectedContent(kPage);
    })) << peerLog();
  }

  std::string peerLog() const { return peerHostLog(dir_->path()); }

  netEventLog events_;
  std::optional<fixtures::TempDir> dir_;
  std::optional<fixtures::Nginx> nginx_;
  std::unique_ptr<service::Server> srv_;
  std::unique_ptr<runningAgent> agent_;
  std::optional<service::Connection> conn_;
  protocol::NetRegister reg_;
  std::optional<fixtures::ChildProcess> peer_;
  std::string access_;  // the peer's listener for our share
  std::string peerIP_;
  std::string ourIP_;
};

TEST_F(TunWithAPeer, ThisComputersProgramsReachThePeerByAddressAndByName) {
  auto on = up();
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->Interface, "quarno0");
  EXPECT_EQ(on->IP, ourIP_);
  EXPECT_EQ(on->MTU, 1380);
  EXPECT_EQ(on->Resolver, kResolver);
  const auto link = shell("ip -o link show dev quarno0");
  EXPECT_THAT(link, HasSubstr("mtu 1380"));
  EXPECT_THAT(link, HasSubstr(",UP"));
  EXPECT_THAT(shell("ip -o -4 addr show dev quarno0"), HasSubstr("inet " + ourIP_ + "/32"));
  EXPECT_EQ(shell("ip -4 route show 100.64.0.0/24"), "100.64.0.0/24 dev quarno0 scope link");
  // A second switch changes nothing and reports the mode again.
  auto again = up();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Interface, on->Interface);
  EXPECT_EQ(again->IP, on->IP);
  EXPECT_TRUE(srv_->awaitNetModes(
      reg_.WGPub,
      [](const std::vector<bool>& v) {
        return v == std::vector<bool>{true, true};
      },
      kSettle));

  const auto ping = fixtures::runShell("ping -n -c 1 -w 20 " + peerIP_, 30s);
  EXPECT_EQ(ping.exit, 0) << ping.output << "\n" << peerLog();
  // The peer's share of nginx, straight at its address.
  const auto page = fixtures::runCurl(
      {"-sS", "--max-time", "20", "http://" + peerIP_ + ":" + std::to_string(nginx_->httpPort()) + "/files/page"});
  EXPECT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));
  for (const std::string transport : {"", "+tcp"}) {
    SCOPED_TRACE(transport.empty() ? "udp" : transport);
    EXPECT_EQ(shell("dig +short +time=5 +tries=2 " + transport + " @" + kResolver + " " + kPeerName + "." +
                    std::string(netmap::kDNSZone)),
              peerIP_);
  }
  EXPECT_GE(agent().NetTunStatus().DNSServed, 2);
}

TEST_F(TunWithAPeer, TheAccessRulesDecideThePeersConnectionsAndTheSwitchBackServesOurShareAgain) {
  ASSERT_TRUE(peerReachesUs()) << "through our share, before the switch\n" << peerLog();
  auto on = up();
  ASSERT_TRUE(on) << on.error().text();
  // Each switch brings a new device without sessions, and a peer that speaks
  // first on its old keys is dropped until it shakes hands again (15 s of
  // silence): we speak first, as a real client usually does.
  speakFirst();

  const auto port = std::to_string(nginx_->httpPort());
  const std::string peerSrc = peerIP_ + "/32";
  struct ruleCase {
    const char* name;
    std::vector<protocol::NetACLRule> rules;
    bool passes;
  };
  // In this order, so that a rule still on its way never lets a refused case through.
  const std::vector<ruleCase> cases = {
      {"no rules", {}, false},
      {"another port",
       {{.ID = "r-other", .Src = {peerSrc}, .Proto = "tcp", .Ports = "1-" + std::to_string(nginx_->httpPort() - 1)}},
       false},
      {"the peer to nginx", {{.ID = "r-web", .Src = {peerSrc}, .Proto = "tcp", .Ports = port}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto skip = reportsSoFar();
    ASSERT_TRUE(srv_->setNetACL(c.rules));
    if (c.passes) {
      EXPECT_TRUE(peerReachesUs()) << peerLog();
      auto logged = awaitLogged("allow", skip);
      ASSERT_TRUE(logged);
      EXPECT_EQ(logged->Rule, "r-web");
    } else {
      EXPECT_NE(pageFromThePeer(4).exit, 0);
      EXPECT_TRUE(awaitLogged("deny", skip));
    }
  }

  // Back in user-space mode our share serves the peer again, without a map.
  auto off = down();
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_NE(shell("ip link show dev quarno0 2>&1").find("does not exist"), std::string::npos);
  speakFirst();
  EXPECT_TRUE(peerReachesUs()) << "through our share, after the switch back\n" << peerLog();
}

}  // namespace
}  // namespace agent::testing
