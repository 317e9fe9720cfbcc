// The node's direct paths against recording transports and devices: which
// messages reach the service and what the path view shows. Nodes with direct
// paths open real UDP sockets, so those tests run in a namespace of the test
// process's own, where the loopback is the only interface; two nodes there
// reach each other on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "base/json.hpp"
#include "netstack_fixture/namespace.hpp"
#include "node_direct.hpp"
#include "node_fakes.hpp"
#include "wgnet/node.hpp"
#include "wgnet/relay_bind.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

// Generous for a shared CI machine; every wait ends once its condition holds.
constexpr auto kSettle = 10s;

template <class R>
std::string json(const R& r) {
  return *base::json::encode(r);
}

// Short enough for tests, in the product's proportions.
DirectTimings fastTimings() {
  DirectTimings t;
  t.step = 20ms;
  t.endpointEvery = 100ms;
  t.statusDebounce = 150ms;
  t.sendLimit = 2s;
  t.path.probeInterval = 50ms;
  t.path.probeWindow = 2s;
  t.path.keepaliveIdle = 100ms;
  t.path.keepaliveGap = 50ms;
  t.path.directTimeout = 500ms;
  t.path.probeTTL = 1s;
  return t;
}

struct nodeOptions {
  bool punch = true;
  bool disableDirect = false;
  bool loopback = true;
};

// One node on its recording transport and device.
struct testNode {
  std::shared_ptr<testing::recordingTransport> tr = std::make_shared<testing::recordingTransport>();
  std::shared_ptr<testing::engineRecord> rec = std::make_shared<testing::engineRecord>();
  Key key = *GenerateKey();
  std::string name;
  std::string ip;
  std::shared_ptr<Node> node;

  void control(std::string_view type, std::string_view text) { node->HandleControl(base::Context(), type, text); }
  // The encoded messages of one type the node sent, in order.
  std::vector<std::string> sent(std::string_view type) const {
    std::lock_guard lock(tr->mu);
    std::vector<std::string> out;
    for (const auto& [t, text] : tr->controls) {
      if (t == type) out.push_back(text);
    }
    return out;
  }
  template <class R>
  std::vector<R> sentAs(std::string_view type) const {
    std::vector<R> out;
    for (const auto& text : sent(type)) {
      R r;
      if (base::json::decode(text, r)) out.push_back(std::move(r));
    }
    return out;
  }
  // As the service shows it to the others.
  protocol::NetPeer asPeer() const {
    const auto reg = sentAs<protocol::NetRegister>("net_register");
    return protocol::NetPeer{.WGPub = key.PublicB64(),
                             .IP = ip,
                             .Name = name,
                             .Online = true,
                             .DiscoPub = reg.empty() ? std::string() : reg.front().DiscoPub};
  }
  void applyMap(std::vector<protocol::NetPeer> peers) {
    protocol::NetMap m{.Type = "net_map"};
    for (auto& p : peers) m.Peers.push_back(std::move(p));
    control("net_map", json(m));
  }
  // The one path of a node with one peer, or an empty record.
  PathInfo onlyPath() const {
    const auto paths = node->Paths();
    return paths.size() == 1 ? paths.front() : PathInfo{};
  }
};

class NodeDirectTest : public ::testing::Test {
 protected:
  ~NodeDirectTest() override {
    for (auto& n : nodes) n->node->Close();
    io.poll();
  }

  testNode& make(std::string name, std::string ip, nodeOptions opt = {}) {
    auto n = std::make_unique<testNode>();
    n->name = std::move(name);
    n->ip = std::move(ip);
    n->node = detail::newNodeWith(io.get_executor(), base::Logger(base::LoggerOptions{.sink = sink, .level = level}),
                                  n->tr, n->name, n->key, testing::recordingEngine(n->rec));
    n->node->DisableDirect = opt.disableDirect;
    n->node->AllowLoopbackCandidates = opt.loopback;
    n->node->Direct = fastTimings();
    bool registered = false;
    asio::co_spawn(
        io,
        [&, node = n->node]() -> asio::awaitable<void> {
          (void)co_await node->Register(base::Context());
          registered = true;
        },
        asio::detached);
    while (!registered) io.run_one_for(50ms);
    io.restart();
    n->control("net_registered", json(protocol::NetRegistered{.Type = "net_registered",
                                                              .NodeID = n->name,
                                                              .IP = n->ip,
                                                              .Name = n->name,
                                                              .MTU = 1400,
                                                              .Kind = "desktop",
                                                              .Punch = opt.punch}));
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  // Runs the executor until `done` holds; false when it did not within `within`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds within = kSettle) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      io.run_for(10ms);
      io.restart();
    }
    return true;
  }
  void runFor(base::Duration d) {
    io.run_for(d);
    io.restart();
  }

  asio::io_context io;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::LevelVar> level = std::make_shared<base::LevelVar>(base::Level::Debug);
  std::vector<std::unique_ptr<testNode>> nodes;
};

TEST(NodeDirect, STUNServersComeFromTheHostElseTheServiceElseItsOwnHost) {
  struct row {
    const char* name;
    std::vector<std::string> configured;
    std::vector<std::string> fromService;
    std::int64_t port;
    std::string host;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"host list wins", {"stun.a:1"}, {"stun.b:2"}, 3478, "relay.example", {"stun.a:1"}},
      {"service list", {}, {"stun.b:2", "stun.c:3"}, 3478, "relay.example", {"stun.b:2", "stun.c:3"}},
      {"service host", {}, {}, 3478, "relay.example", {"relay.example:3478"}},
      {"IPv6 literal", {}, {}, 3478, "fd00::1", {"[fd00::1]:3478"}},
      {"no port", {}, {}, 0, "relay.example", {}},
      {"no host", {}, {}, 3478, "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const protocol::NetRegistered reg{.STUN = r.fromService, .STUNPort = r.port};
    EXPECT_EQ(detail::stunServers(r.configured, reg, r.host), r.want);
  }
}

TEST(NodeDirect, AReportCarriesWholeMillisecondsAndItsKeyOnlyTheKindsOfPath) {
  const wireguard::AddrPort at{*wireguard::IpAddr::parse("127.0.0.1"), 4000};
  const std::vector<PeerPath> rows = {
      {"k1", *wireguard::IpAddr::parse("100.64.0.2"), "direct", at, 900us, true},
      {"k2", *wireguard::IpAddr::parse("100.64.0.3"), "direct", at, 7600us, true},
      {"k3", *wireguard::IpAddr::parse("100.64.0.4"), "relay", {}, {}, false},
  };
  const auto report = detail::reportOf(rows);
  EXPECT_EQ(json(report.status),
            R"({"type":"net_status","paths":[{"peer_wg_pub":"k1","path":"direct"},)"
            R"({"peer_wg_pub":"k2","path":"direct","rtt_ms":7},{"peer_wg_pub":"k3","path":"relay"}]})");
  EXPECT_EQ(report.key, "k1|direct;k2|direct;k3|relay;");
  auto slower = rows;
  slower[0].RTT = 40ms;
  EXPECT_EQ(detail::reportOf(slower).key, report.key);
  EXPECT_EQ(detail::reportOf({}).key, "");
}

TEST_F(NodeDirectTest, WithoutPunchOrWithDirectPathsOffEveryPeerStaysOnTheRelay) {
  const std::pair<const char*, nodeOptions> rows[] = {
      {"service without punch", {.punch = false}},
      {"direct paths off", {.punch = true, .disableDirect = true}},
  };
  const auto keyed = *GenerateDiscoKey();
  for (const auto& [what, opt] : rows) {
    SCOPED_TRACE(what);
    auto& n = make(std::string("me-") + what, "100.64.0.2", opt);
    n.applyMap({protocol::NetPeer{.WGPub = GenerateKey()->PublicB64(),
                                  .IP = "100.64.0.7",
                                  .Name = "b",
                                  .Online = true,
                                  .DiscoPub = keyed.PubB64()}});
    n.control("net_punch",
              json(protocol::NetPunch{.Type = "net_punch", .PeerWGPub = "x", .Endpoints = {"127.0.0.1:9"}}));
    runFor(300ms);
    EXPECT_FALSE(n.node->DirectEnabled());
    for (const char* type : {"net_endpoints", "net_status", "net_punch_req"}) EXPECT_TRUE(n.sent(type).empty()) << type;
    EXPECT_EQ(n.node->Paths(),
              (std::vector<PathInfo>{{.Name = "b", .IP = "100.64.0.7", .Path = "relay", .Online = true}}));
  }
}

TEST_F(NodeDirectTest, EndpointsAreSentOnceWhileUnchangedAndAnEmptyListNever) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  // The namespace has the loopback only, so without loopback candidates there
  // is nothing to tell.
  auto& withLoopback = make("a", "100.64.0.2", {.loopback = true});
  auto& without = make("b", "100.64.0.3", {.loopback = false});
  ASSERT_TRUE(withLoopback.node->DirectEnabled());
  ASSERT_TRUE(without.node->DirectEnabled());
  ASSERT_TRUE(runUntil([&] { return !withLoopback.sent("net_endpoints").empty(); }));
  // Several more gatherings find the same addresses.
  runFor(6 * fastTimings().endpointEvery);
  const auto sent = withLoopback.sentAs<protocol::NetEndpoints>("net_endpoints");
  ASSERT_EQ(sent.size(), 1u);
  const auto& eps = sent.front().Endpoints;
  EXPECT_TRUE(std::any_of(eps.begin(), eps.end(), [](const std::string& e) { return e.starts_with("127.0.0.1:"); }))
      << ::testing::PrintToString(eps);
  EXPECT_TRUE(std::is_sorted(eps.begin(), eps.end()));
  EXPECT_TRUE(without.sent("net_endpoints").empty());
}

TEST_F(NodeDirectTest, TwoNodesGoDirectOnAPunchAndBackToTheRelayWhenItDies) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  auto& a = make("a", "100.64.0.2");
  auto& b = make("b", "100.64.0.3");
  ASSERT_TRUE(runUntil([&] { return !a.sent("net_endpoints").empty() && !b.sent("net_endpoints").empty(); }));
  a.applyMap({b.asPeer()});
  b.applyMap({a.asPeer()});
  // A new keyed peer is worth a punch request; the service would answer both.
  ASSERT_TRUE(runUntil([&] { return !a.sent("net_punch_req").empty() && !b.sent("net_punch_req").empty(); }));
  EXPECT_EQ(a.sentAs<protocol::NetPunchReq>("net_punch_req").front().PeerWGPub, b.key.PublicB64());
  EXPECT_EQ(a.onlyPath().Path, "relay");
  EXPECT_TRUE(a.onlyPath().DirectCapable);
  // The map's wake-up reports the peer on the relay first.
  ASSERT_TRUE(runUntil([&] { return !a.sent("net_status").empty(); }));

  const auto bEndpoints = b.sentAs<protocol::NetEndpoints>("net_endpoints").front().Endpoints;
  a.control("net_punch",
            json(protocol::NetPunch{.Type = "net_punch", .PeerWGPub = b.key.PublicB64(), .Endpoints = bEndpoints}));
  b.control("net_punch",
            json(protocol::NetPunch{.Type = "net_punch",
                                    .PeerWGPub = a.key.PublicB64(),
                                    .Endpoints = a.sentAs<protocol::NetEndpoints>("net_endpoints").front().Endpoints}));
  ASSERT_TRUE(runUntil([&] { return a.onlyPath().Path == "direct" && b.onlyPath().Path == "direct"; }));
  const auto direct = a.onlyPath();
  EXPECT_EQ(direct.Name, "b");
  EXPECT_EQ(direct.IP, "100.64.0.3");
  EXPECT_TRUE(direct.Online);
  EXPECT_TRUE(direct.DirectCapable);
  EXPECT_TRUE(std::find(bEndpoints.begin(), bEndpoints.end(), direct.Addr) != bEndpoints.end()) << direct.Addr;
  ASSERT_TRUE(runUntil([&] {
    const auto st = a.sentAs<protocol::NetStatus>("net_status");
    return !st.empty() && st.back().Paths.size() == 1 && st.back().Paths.front().Path == "direct";
  }));
  // The device's packets to the peer now leave on the direct socket.
  const std::vector<std::byte> packet(100, std::byte{0x42});
  const std::span<const std::byte> bufs[] = {packet};
  const auto relayBatches = a.tr->batches.size();
  ASSERT_TRUE(a.rec->bind->Send(bufs, relayEP(*wireguard::IpAddr::parse(b.ip))));
  EXPECT_EQ(a.node->TrafficStats().DirectTx, 1);
  runFor(50ms);
  EXPECT_EQ(a.tr->batches.size(), relayBatches);
  // Keepalives go on measuring the round trip for a while; that alone is no news.
  runFor(3 * fastTimings().path.keepaliveIdle);

  const auto punchesBefore = a.sent("net_punch_req").size();
  a.node->BlackholeDirectForTesting(true);
  ASSERT_TRUE(runUntil([&] { return a.onlyPath().Path == "relay"; }));
  ASSERT_TRUE(runUntil([&] {
    const auto st = a.sentAs<protocol::NetStatus>("net_status");
    return !st.empty() && st.back().Paths.front().Path == "relay";
  }));
  // The dead path is worth another punch.
  EXPECT_TRUE(runUntil([&] { return a.sent("net_punch_req").size() > punchesBefore; }));

  std::vector<std::string> kinds;
  for (const auto& st : a.sentAs<protocol::NetStatus>("net_status")) {
    ASSERT_EQ(st.Paths.size(), 1u);
    EXPECT_EQ(st.Paths.front().PeerWGPub, b.key.PublicB64());
    kinds.push_back(st.Paths.front().Path);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"relay", "direct", "relay"}));
  for (const auto& text : a.sent("net_status")) {
    if (text.find("\"relay\"") != std::string::npos) {
      EXPECT_EQ(text.find("rtt_ms"), std::string::npos) << text;
    }
  }
}

TEST_F(NodeDirectTest, BurstsOfMapsGiveOneReportAndNoPeersGiveNone) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  auto& n = make("me", "100.64.0.2");
  // An empty map wakes the status loop, which finds nothing to report.
  n.applyMap({});
  runFor(3 * fastTimings().statusDebounce);
  EXPECT_TRUE(n.sent("net_status").empty());

  std::vector<protocol::NetPeer> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back(protocol::NetPeer{.WGPub = GenerateKey()->PublicB64(),
                                      .IP = "100.64.1." + std::to_string(i + 1),
                                      .Name = "p" + std::to_string(i),
                                      .DiscoPub = GenerateDiscoKey()->PubB64()});
    n.applyMap(peers);
  }
  runFor(4 * fastTimings().statusDebounce);
  const auto reports = n.sentAs<protocol::NetStatus>("net_status");
  ASSERT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 2u);
  EXPECT_EQ(reports.back().Paths.size(), 10u);
  // One punch request per new keyed peer; peers already known ask no more.
  ASSERT_TRUE(runUntil([&] { return n.sent("net_punch_req").size() >= 10; }));
  runFor(100ms);
  EXPECT_EQ(n.sent("net_punch_req").size(), 10u);
}

}  // namespace
}  // namespace wgnet
