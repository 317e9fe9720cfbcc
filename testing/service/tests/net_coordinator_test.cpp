// The stand-in's private-network coordinator seen from raw link clients:
// registration and its answers, full and delta maps, relay frames between
// links with the id rewritten, the per-link bound, bridged peers over
// loopback UDP, the nodes' own shares, direct paths (the STUN responder,
// endpoints, brokered punches, path reports), the network's access rules
// and DNS data, the access-log and TUN-mode reports, and the grant while the
// coordinator is off.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/net_map.hpp"
#include "service/service.hpp"
#include "stun/stun.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using testclient::Client;
namespace ip = boost::asio::ip;

constexpr std::string_view kHello = R"({"type":"hello","client_version":"1.2.3","platform":"linux/amd64",)"
                                    R"("features":["flow_control","wg_net","wg_relay","wg_punch","wg_tun","wg_alog"]})";

// 32 bytes of `fill`, as a WireGuard key travels in the map.
std::string keyOf(std::uint8_t fill) { return base::encodeBase64(base::Bytes(32, fill)); }

std::uint32_t v4(const char* text) { return ip::make_address_v4(text).to_uint(); }

std::unique_ptr<service::Server> startServer(std::optional<service::NetScript> net = service::NetScript{}) {
  service::Options o;
  o.net = std::move(net);
  auto srv = service::Server::start(std::move(o));
  EXPECT_TRUE(srv) << (srv ? "" : srv.error().text());
  return srv ? std::move(*srv) : nullptr;
}

// One agent's end of a link, after the hello and its ack.
struct Peer {
  std::unique_ptr<Client> client;
  std::optional<service::Connection> conn;
  boost::json::value ack;

  template <class R>
  R nextRecord(std::string_view type) {
    R r{};
    auto m = client->read(3s);
    EXPECT_TRUE(m) << "waiting for " << type << ": " << client->error.message();
    if (!m) return r;
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(protocol::PeekType(m->data).value_or(""), type) << m->data;
    EXPECT_TRUE(base::json::decode(m->data, r)) << m->data;
    return r;
  }
  protocol::FrameView nextFrame(std::string& storage) {
    auto m = client->read(3s);
    EXPECT_TRUE(m) << client->error.message();
    if (!m) return {};
    EXPECT_TRUE(m->binary) << m->data;
    storage = std::move(m->data);
    auto f = protocol::DecodeBodyFrame(base::asBytes(storage));
    EXPECT_TRUE(f);
    return f ? *f : protocol::FrameView{};
  }
  bool silentFor(std::chrono::milliseconds d) { return !client->read(d); }
  void sendRegister(const std::string& key, const std::string& name, const std::string& disco = {}) {
    protocol::NetRegister reg{.Type = "net_register", .WGPub = key, .Name = name, .Version = {}, .DiscoPub = disco};
    ASSERT_FALSE(client->sendText(*protocol::Marshal(reg, protocol::TypeNetRegister)));
  }
  void sendRelay(std::uint64_t id, std::string_view payload, std::uint32_t seq = 1) {
    auto frame = protocol::EncodeBodyFrame(protocol::FrameNetRelay, id, seq, false, base::asBytes(payload));
    ASSERT_FALSE(client->sendBinary(std::string(frame.begin(), frame.end())));
  }
  template <class R>
  void send(const R& record, std::string_view type) {
    ASSERT_FALSE(client->sendText(*protocol::Marshal(record, type)));
  }
  // Registers and takes "net_registered" and the full map.
  std::pair<protocol::NetRegistered, protocol::NetMap> join(const std::string& key, const std::string& name,
                                                            const std::string& disco = {}) {
    sendRegister(key, name, disco);
    auto reg = nextRecord<protocol::NetRegistered>("net_registered");
    return {reg, nextRecord<protocol::NetMap>("net_map")};
  }
};

Peer dial(service::Server& srv) {
  Peer p;
  p.client = Client::dial({.hostPort = srv.hostPort()});
  EXPECT_EQ(p.client->status, 101) << p.client->error.message();
  EXPECT_FALSE(p.client->sendText(std::string(kHello)));
  auto conn = srv.awaitConnection(5s);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
  if (conn) p.conn = *conn;
  auto m = p.client->read(3s);
  EXPECT_TRUE(m) << p.client->error.message();
  if (m) p.ack = *base::json::parse(m->data);
  return p;
}

// The counters once `done` holds for them (or after 5 s).
service::NetCounters awaitCounters(const service::Server& srv,
                                   const std::function<bool(const service::NetCounters&)>& done) {
  auto n = srv.netCounters();
  for (int i = 0; i < 500 && !done(n); ++i) {
    std::this_thread::sleep_for(10ms);
    n = srv.netCounters();
  }
  return n;
}

// One datagram, waiting at most `waitMs`; empty on a time-out.
std::string receiveFrom(ip::udp::socket& s, ip::udp::endpoint& from, int waitMs = 3000) {
  pollfd p{.fd = s.native_handle(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, waitMs) != 1) return {};
  char buf[2048];
  const auto n = s.receive_from(boost::asio::buffer(buf), from);
  return std::string(buf, n);
}

std::vector<std::string> grantOf(const Peer& p) {
  std::vector<std::string> out;
  for (const auto& f : p.ack.at("features").as_array()) out.emplace_back(f.as_string());
  return out;
}

TEST(NetCoordinator, RegisterIsAnsweredWithAnAddressAndAFullMap) {
  service::NetScript script;
  script.mtu = 1400;
  script.kind = "desktop";
  script.stun = {"stun.test:3478"};
  auto srv = startServer(script);
  auto a = dial(*srv);
  // On, the grant holds the network but not punching, TUN mode or the access
  // log, which the script did not allow.
  EXPECT_EQ(grantOf(a), (std::vector<std::string>{"flow_control", "wg_net", "wg_relay"}));

  auto [reg, map] = a.join(keyOf(1), "laptop");
  EXPECT_EQ(reg.NodeID, "node-1");
  EXPECT_EQ(reg.IP, "100.64.0.1");
  EXPECT_EQ(reg.Name, "laptop");
  EXPECT_EQ(reg.MTU, 1400);
  EXPECT_EQ(reg.Kind, "desktop");
  EXPECT_FALSE(reg.Punch);
  EXPECT_FALSE(reg.TUN);
  EXPECT_FALSE(reg.ALog);
  EXPECT_EQ(reg.STUN, std::vector<std::string>{"stun.test:3478"});
  EXPECT_EQ(reg.Pool, "100.64.0.0/24");
  EXPECT_TRUE(map.Full);
  EXPECT_FALSE(map.ACLSet);
  EXPECT_FALSE(map.DNS) << "no DNS data unless the script has them";
  EXPECT_EQ(map.MTU, 1400);
  EXPECT_EQ(map.Self, (protocol::NetPeer{.NodeID = "node-1",
                                         .WGPub = keyOf(1),
                                         .IP = "100.64.0.1",
                                         .Name = "laptop",
                                         .Kind = "desktop",
                                         .Online = true,
                                         .DiscoPub = {},
                                         .TUN = false}));
  EXPECT_TRUE(map.Peers.empty());
  // The registration stays visible to the test like any message.
  EXPECT_TRUE(a.conn->nextOfType("net_register", 1s));

  // A map of the test's own reaches the node as it was given.
  protocol::NetMap custom;
  custom.Epoch = -7;
  custom.RemovedPeers = {keyOf(9)};
  ASSERT_TRUE(srv->sendNetMap(*a.conn, custom));
  auto got = a.nextRecord<protocol::NetMap>("net_map");
  custom.Type = "net_map";
  EXPECT_EQ(got, custom);
}

TEST(NetCoordinator, RegisteredCarriesTunPoolAndALogAsScripted) {
  struct Case {
    const char* name;
    bool tun, alog;
    std::optional<std::string> announcedPool;
    std::vector<std::string> granted;  // of "wg_tun" and "wg_alog"
    std::string firstIP;
    std::optional<std::string> pool;  // on the wire; none: the key is left out
  } cases[] = {
      {"neither", false, false, std::nullopt, {}, "100.64.0.1", "100.64.0.0/24"},
      {"TUN mode keeps the resolver's address", true, false, std::nullopt, {"wg_tun"}, "100.64.0.2", "100.64.0.0/24"},
      {"access log", false, true, std::nullopt, {"wg_alog"}, "100.64.0.1", "100.64.0.0/24"},
      {"both, no pool told", true, true, "", {"wg_tun", "wg_alog"}, "100.64.0.2", std::nullopt},
      {"a pool that is not IPv4", true, false, "fd00::/64", {"wg_tun"}, "100.64.0.2", "fd00::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::NetScript script;
    script.tun = c.tun;
    script.alog = c.alog;
    script.announcedPool = c.announcedPool;
    auto srv = startServer(script);
    auto a = dial(*srv);
    std::vector<std::string> granted;
    std::ranges::copy_if(grantOf(a), std::back_inserter(granted),
                         [](const std::string& f) { return f == "wg_tun" || f == "wg_alog"; });
    EXPECT_EQ(granted, c.granted);
    a.sendRegister(keyOf(1), "a");
    auto m = a.client->read(3s);
    ASSERT_TRUE(m) << a.client->error.message();
    const auto wire = base::json::parse(m->data);
    ASSERT_TRUE(wire) << m->data;
    protocol::NetRegistered reg;
    ASSERT_TRUE(base::json::decode(m->data, reg)) << m->data;
    EXPECT_EQ(reg.TUN, c.tun);
    EXPECT_EQ(reg.ALog, c.alog);
    EXPECT_EQ(reg.IP, c.firstIP);
    EXPECT_EQ(wire->as_object().contains("pool"), c.pool.has_value()) << m->data;
    EXPECT_EQ(reg.Pool, c.pool.value_or(""));
    // Nor may a bridged peer sit where TUN mode's nodes answer DNS.
    if (c.tun) {
      EXPECT_FALSE(srv->addBridgedPeer("gw", keyOf(7), "100.64.0.1", "127.0.0.1:9", "127.0.0.1:0"));
    }
  }
}

TEST(NetCoordinator, MapsCarryTheNetworksRulesAndDNSInFullAndAsDeltas) {
  const protocol::NetACLRule ssh{.ID = "ssh", .Src = {"100.64.0.0/24"}, .Proto = "tcp", .Ports = "22"};
  const protocol::NetACLRule ping{.ID = {}, .Src = {"*"}, .Proto = "icmp", .Ports = {}};
  service::NetScript script;
  script.acl = {ssh};
  script.dns = protocol::NetDNS{
      .Resolver = {}, .Zone = "quarno.internal", .Suffix = "office", .Records = {{.Name = "nas", .IP = "100.64.0.50"}}};
  auto srv = startServer(script);
  auto a = dial(*srv);
  auto [reg, full] = a.join(keyOf(1), "a");
  EXPECT_TRUE(full.ACLSet);
  EXPECT_EQ(full.ACL, std::vector{ssh});
  auto dns = *script.dns;
  dns.Resolver = "100.64.0.1";  // an empty one goes out as the pool's first address
  EXPECT_EQ(full.DNS, dns);

  // Changed while it runs: a delta with the rules alone, then one with the DNS data alone.
  ASSERT_TRUE(srv->setNetACL({ssh, ping}));
  auto rules = a.nextRecord<protocol::NetMap>("net_map");
  EXPECT_FALSE(rules.Full);
  EXPECT_GT(rules.Epoch, full.Epoch);
  EXPECT_EQ(rules.Self, full.Self);
  EXPECT_TRUE(rules.Peers.empty());
  EXPECT_TRUE(rules.ACLSet);
  EXPECT_EQ(rules.ACL, (std::vector{ssh, ping}));
  EXPECT_FALSE(rules.DNS);
  const protocol::NetDNS other{.Resolver = "10.0.0.53", .Zone = "corp.test", .Suffix = {}, .Records = {}};
  ASSERT_TRUE(srv->setNetDNS(other));
  auto named = a.nextRecord<protocol::NetMap>("net_map");
  EXPECT_FALSE(named.ACLSet);
  EXPECT_EQ(named.DNS, other) << "a resolver of the test's own is kept";
  // No rules at all: the delta still says that its (empty) list counts.
  ASSERT_TRUE(srv->setNetACL({}));
  auto cleared = a.nextRecord<protocol::NetMap>("net_map");
  EXPECT_TRUE(cleared.ACLSet);
  EXPECT_TRUE(cleared.ACL.empty());

  // A newcomer's full map has the newest of both; the delta that tells the
  // others of it carries neither.
  auto b = dial(*srv);
  auto [regB, fullB] = b.join(keyOf(2), "b");
  EXPECT_FALSE(fullB.ACLSet);
  EXPECT_EQ(fullB.DNS, other);
  auto joined = a.nextRecord<protocol::NetMap>("net_map");
  EXPECT_EQ(joined.Peers.size(), 1u);
  EXPECT_FALSE(joined.ACLSet);
  EXPECT_FALSE(joined.DNS);
}

TEST(NetCoordinator, ANewNodeGetsTheFullMapAndTheOthersADelta) {
  auto srv = startServer();
  auto a = dial(*srv);
  auto [regA, mapA] = a.join(keyOf(1), "a");
  auto b = dial(*srv);
  auto [regB, mapB] = b.join(keyOf(2), "");
  EXPECT_EQ(regB.IP, "100.64.0.2");
  EXPECT_EQ(regB.Name, "node-2") << "a node without a name gets its id";
  ASSERT_EQ(mapB.Peers.size(), 1u);
  EXPECT_EQ(mapB.Peers[0], mapA.Self);
  EXPECT_GT(mapB.Epoch, mapA.Epoch);

  auto delta = a.nextRecord<protocol::NetMap>("net_map");
  EXPECT_FALSE(delta.Full);
  EXPECT_EQ(delta.Epoch, mapB.Epoch);
  EXPECT_EQ(delta.Self, mapA.Self);
  EXPECT_EQ(delta.Peers, std::vector<protocol::NetPeer>{mapB.Self});

  // B's link ends: A learns it is offline; B back on a new link keeps its address.
  b.client->close(1000);
  auto offline = a.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(offline.Peers.size(), 1u);
  EXPECT_EQ(offline.Peers[0].WGPub, keyOf(2));
  EXPECT_FALSE(offline.Peers[0].Online);
  auto b2 = dial(*srv);
  auto [again, map2] = b2.join(keyOf(2), "b");
  EXPECT_EQ(again.IP, "100.64.0.2");
  EXPECT_EQ(again.NodeID, "node-2");
  auto online = a.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(online.Peers.size(), 1u);
  EXPECT_TRUE(online.Peers[0].Online);
  EXPECT_EQ(online.Peers[0].Name, "b");
}

TEST(NetCoordinator, SharesReachTheirOwnerAndGranteesUntilDeleted) {
  auto srv = startServer();
  auto a = dial(*srv);
  auto [regA, mapA] = a.join(keyOf(1), "a");
  auto b = dial(*srv);
  auto [regB, mapB] = b.join(keyOf(2), "b");
  (void)a.nextRecord<protocol::NetMap>("net_map");  // b joined

  protocol::NetShareCreate ask{.Type = "net_share_create", .ReqID = "0123456789ab", .Name = "", .Port = 8080};
  ask.To = {{.Type = "device", .ID = "b"}};
  ASSERT_FALSE(a.client->sendText(*protocol::Marshal(ask, protocol::TypeNetShareCreate)));
  auto result = a.nextRecord<protocol::NetShareResult>("net_share_result");
  EXPECT_EQ(result.ReqID, "0123456789ab");
  EXPECT_TRUE(result.OK);
  EXPECT_EQ(result.ShareID, "share-1");
  auto own = a.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(own.SharesOut.size(), 1u);
  EXPECT_EQ(own.SharesOut[0].Name, "a-8080");
  EXPECT_EQ(own.SharesOut[0].Proto, "tcp");
  EXPECT_EQ(own.SharesOut[0].Allow, std::vector<std::string>{"100.64.0.2"});
  auto granted = b.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(granted.SharesIn.size(), 1u);
  EXPECT_EQ(
      granted.SharesIn[0],
      (protocol::NetShareIn{
          .ID = "share-1", .Name = "a-8080", .OwnerName = "a", .OwnerIP = "100.64.0.1", .Port = 8080, .Proto = "tcp"}));

  // A third node was not granted it; a new link of b gets it in its full map.
  auto c = dial(*srv);
  auto [regC, mapC] = c.join(keyOf(3), "c");
  EXPECT_TRUE(mapC.SharesIn.empty());
  b.client->close(1000);
  auto b2 = dial(*srv);
  auto [again, map2] = b2.join(keyOf(2), "b");
  EXPECT_EQ(map2.SharesIn, granted.SharesIn);

  // Only its owner deletes it; the maps then drop it.
  protocol::NetShareDelete del{.Type = "net_share_delete", .ReqID = "d-share-1", .ShareID = "share-1"};
  ASSERT_FALSE(c.client->sendText(*protocol::Marshal(del, protocol::TypeNetShareDelete)));
  ASSERT_FALSE(a.client->sendText(*protocol::Marshal(del, protocol::TypeNetShareDelete)));
  // Their queues hold the deltas of the joins (and the share again) first.
  auto removal = [](Peer& p, auto field) {
    for (int i = 0; i < 8; ++i) {
      auto m = p.nextRecord<protocol::NetMap>("net_map");
      if (!(m.*field).empty()) return m.*field;
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(removal(a, &protocol::NetMap::RemovedSharesOut), std::vector<std::string>{"share-1"});
  EXPECT_EQ(removal(b2, &protocol::NetMap::RemovedSharesIn), std::vector<std::string>{"share-1"});
}

TEST(NetCoordinator, ShareRequestsAreRefusedOrLeftUnansweredByScript) {
  service::NetScript refusing;
  refusing.shareAnswer = "refuse";
  service::NetScript silent;
  silent.shareAnswer = "silent";
  for (auto& script : {refusing, silent}) {
    SCOPED_TRACE(script.shareAnswer);
    auto srv = startServer(script);
    auto a = dial(*srv);
    a.join(keyOf(1), "a");
    protocol::NetShareCreate ask{.Type = "net_share_create", .ReqID = "0123456789ab", .Name = "db", .Port = 5432};
    ASSERT_FALSE(a.client->sendText(*protocol::Marshal(ask, protocol::TypeNetShareCreate)));
    if (script.shareAnswer == "silent") {
      EXPECT_TRUE(a.silentFor(300ms));
      continue;
    }
    auto result = a.nextRecord<protocol::NetShareResult>("net_share_result");
    EXPECT_FALSE(result.OK);
    EXPECT_EQ(result.Code, "forbidden");
    EXPECT_EQ(result.Message, "paylasim izni yok");
    EXPECT_TRUE(a.silentFor(200ms)) << "no map follows a refusal";
  }
}

TEST(NetCoordinator, RefusalsComeAsNetError) {
  struct Case {
    const char* name;
    std::optional<protocol::NetError> refuse;
    std::string text;
    std::string code;
  } cases[] = {
      {"scripted", protocol::NetError{.Type = {}, .Code = "quota", .Message = "kota doldu"},
       R"({"type":"net_register","wg_pub":")" + keyOf(1) + R"("})", "quota"},
      {"short key", std::nullopt,
       R"({"type":"net_register","wg_pub":")" + base::encodeBase64(base::Bytes(31, 1)) + R"("})", "invalid_key"},
      {"no key", std::nullopt, R"({"type":"net_register"})", "invalid_key"},
      {"wrong types", std::nullopt, R"({"type":"net_register","wg_pub":7})", "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::NetScript script;
    script.refuse = c.refuse;
    auto srv = startServer(script);
    auto a = dial(*srv);
    ASSERT_FALSE(a.client->sendText(c.text));
    auto err = a.nextRecord<protocol::NetError>("net_error");
    EXPECT_EQ(err.Code, c.code);
    if (c.refuse) {
      EXPECT_EQ(err.Message, c.refuse->Message);
    }
    EXPECT_TRUE(a.silentFor(100ms)) << "no map follows a refusal";
  }
}

TEST(NetCoordinator, PoolHandsOutFreeHostAddressesUntilItIsFull) {
  service::NetScript script;
  script.pool = "10.7.0.3/30";  // masked to 10.7.0.0/30: hosts .1 and .2
  auto srv = startServer(script);
  // A bridged peer holding .1 pushes the first node to .2.
  ASSERT_TRUE(srv->addBridgedPeer("gw", keyOf(7), "10.7.0.1", "127.0.0.1:9", "127.0.0.1:0"));
  auto a = dial(*srv);
  auto [reg, map] = a.join(keyOf(1), "a");
  EXPECT_EQ(reg.IP, "10.7.0.2");
  EXPECT_EQ(reg.Pool, "10.7.0.0/30");
  auto b = dial(*srv);
  b.sendRegister(keyOf(2), "b");
  EXPECT_EQ(b.nextRecord<protocol::NetError>("net_error").Code, "pool_exhausted");

  for (const char* bad : {"10.7.0.0/31", "10.7.0.0", "fd00::/64", "300.1.1.1/24"}) {
    service::Options o;
    o.net = service::NetScript{.pool = bad};
    EXPECT_FALSE(service::Server::start(std::move(o))) << bad;
  }
}

TEST(NetCoordinator, RelayFramesGoToTheNamedNodeWithTheSendersAddress) {
  auto srv = startServer();
  auto a = dial(*srv);
  a.join(keyOf(1), "a");
  auto b = dial(*srv);
  b.join(keyOf(2), "b");
  (void)a.nextRecord<protocol::NetMap>("net_map");  // the delta with B

  a.sendRelay(v4("100.64.0.2"), "wireguard packet", 5);
  std::string bytes;
  auto f = b.nextFrame(bytes);
  EXPECT_EQ(f.kind, protocol::FrameNetRelay);
  EXPECT_EQ(f.id, v4("100.64.0.1"));
  EXPECT_EQ(f.seq, 5u);
  EXPECT_EQ(base::asText(f.payload), "wireguard packet");
  b.sendRelay(v4("100.64.0.1"), "answer");
  f = a.nextFrame(bytes);
  EXPECT_EQ(f.id, v4("100.64.0.2"));
  EXPECT_EQ(base::asText(f.payload), "answer");

  // Nobody at .9, an id beyond 32 bits, and a sender that never registered: dropped.
  a.sendRelay(v4("100.64.0.9"), "lost");
  a.sendRelay((std::uint64_t{1} << 32) | v4("100.64.0.2"), "lost");
  auto c = dial(*srv);
  c.sendRelay(v4("100.64.0.2"), "lost");
  const auto n = awaitCounters(*srv, [](const auto& n) { return n.unknownDestination + n.unregisteredSender == 3; });
  EXPECT_TRUE(b.silentFor(100ms));
  EXPECT_EQ(n.relayed, 2u);
  EXPECT_EQ(n.unknownDestination, 2u);
  EXPECT_EQ(n.unregisteredSender, 1u);
  // Relay frames never fill the inbox the test awaits.
  for (const auto& m : a.conn->pending()) EXPECT_FALSE(m.binary);
}

TEST(NetCoordinator, AStuckNodeLosesFramesBeyondItsBoundWithoutHoldingUpTheSender) {
  service::NetScript script;
  script.relayQueue = 8;
  auto srv = startServer(script);
  auto a = dial(*srv);
  a.join(keyOf(1), "a");
  auto b = dial(*srv);  // never reads from here on
  b.join(keyOf(2), "b");
  // Far more than loopback socket buffers hold, so that B's writes stall.
  constexpr int kFrames = 30000;
  const std::string packet(1400, 'p');
  for (int i = 0; i < kFrames; ++i) a.sendRelay(v4("100.64.0.2"), packet, static_cast<std::uint32_t>(i + 1));
  // Every frame was read and decided on while B stalled.
  const auto n = awaitCounters(*srv, [](const auto& n) { return n.relayed + n.overBound == kFrames; });
  EXPECT_EQ(n.relayed + n.overBound, static_cast<std::uint64_t>(kFrames));
  EXPECT_GT(n.overBound, 0u);
  EXPECT_GE(n.relayed, script.relayQueue);
}

TEST(NetCoordinator, ABridgedPeerTradesDatagramsForRelayFrames) {
  boost::asio::io_context ioc;
  ip::udp::socket remote(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::udp::socket stranger(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::string remoteAt = "127.0.0.1:" + std::to_string(remote.local_endpoint().port());

  auto srv = startServer();
  auto a = dial(*srv);
  auto [reg, map] = a.join(keyOf(1), "a");
  auto bound = srv->addBridgedPeer("go", keyOf(7), "100.64.0.200", remoteAt, "127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().text();
  auto delta = a.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(delta.Peers.size(), 1u);
  EXPECT_EQ(delta.Peers[0], (protocol::NetPeer{.NodeID = "bridge-go",
                                               .WGPub = keyOf(7),
                                               .IP = "100.64.0.200",
                                               .Name = "go",
                                               .Kind = "bridge",
                                               .Online = true,
                                               .DiscoPub = {},
                                               .TUN = false}));

  // Node to bridged peer: the bare payload, from the bound address.
  a.sendRelay(v4("100.64.0.200"), "handshake initiation");
  ip::udp::endpoint from;
  EXPECT_EQ(receiveFrom(remote, from), "handshake initiation");
  EXPECT_EQ(from.address().to_string() + ":" + std::to_string(from.port()), *bound);

  // Bridged peer to node; a stranger's datagram goes nowhere.
  stranger.send_to(boost::asio::buffer(std::string("not the peer")), from);
  remote.send_to(boost::asio::buffer(std::string("handshake response")), from);
  std::string bytes;
  auto f = a.nextFrame(bytes);
  EXPECT_EQ(f.kind, protocol::FrameNetRelay);
  EXPECT_EQ(f.id, v4("100.64.0.200"));
  EXPECT_EQ(base::asText(f.payload), "handshake response");
  EXPECT_TRUE(a.silentFor(200ms));
  const auto c = srv->netCounters();
  EXPECT_EQ(c.bridgedOut, 1u);
  EXPECT_EQ(c.bridgedIn, 1u);

  // A node that registers later finds the bridged peer in its full map.
  auto b = dial(*srv);
  auto [regB, mapB] = b.join(keyOf(2), "b");
  ASSERT_EQ(mapB.Peers.size(), 2u);
  EXPECT_EQ(mapB.Peers[1].IP, "100.64.0.200");
}

TEST(NetCoordinator, BridgedPeersThatCannotBeAreRefused) {
  auto srv = startServer();
  auto a = dial(*srv);
  a.join(keyOf(1), "a");
  struct Case {
    const char* name;
    std::string key, ip, peer, bind;
  } cases[] = {
      {"short key", base::encodeBase64(base::Bytes(16, 1)), "100.64.0.200", "127.0.0.1:9", "127.0.0.1:0"},
      {"key of a node", keyOf(1), "100.64.0.200", "127.0.0.1:9", "127.0.0.1:0"},
      {"address of a node", keyOf(7), "100.64.0.1", "127.0.0.1:9", "127.0.0.1:0"},
      {"IPv6 address", keyOf(7), "fd00::1", "127.0.0.1:9", "127.0.0.1:0"},
      {"peer without port", keyOf(7), "100.64.0.200", "127.0.0.1", "127.0.0.1:0"},
      {"peer port 0", keyOf(7), "100.64.0.200", "127.0.0.1:0", "127.0.0.1:0"},
      {"bind not ours", keyOf(7), "100.64.0.200", "127.0.0.1:9", "192.0.2.1:0"},
  };
  for (const auto& c : cases) EXPECT_FALSE(srv->addBridgedPeer("x", c.key, c.ip, c.peer, c.bind)) << c.name;
  EXPECT_TRUE(a.silentFor(100ms)) << "no refused peer reached the map";
}

TEST(NetCoordinator, OffItGrantsNoNetworkAndLeavesNetMessagesToTheTest) {
  auto srv = startServer(std::nullopt);
  auto a = dial(*srv);
  EXPECT_EQ(grantOf(a), std::vector<std::string>{"flow_control"});
  a.sendRegister(keyOf(1), "a");
  a.sendRelay(v4("100.64.0.2"), "packet");
  EXPECT_TRUE(a.silentFor(200ms));
  // Both wait in the inbox as before.
  EXPECT_TRUE(a.conn->nextOfType("net_register", 1s));
  auto frame = a.conn->nextFrame(1s);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->kind, protocol::FrameNetRelay);
  EXPECT_FALSE(srv->sendNetMap(*a.conn, {}));
  EXPECT_FALSE(srv->addBridgedPeer("go", keyOf(7), "100.64.0.200", "127.0.0.1:9"));
  EXPECT_FALSE(srv->setNetACL({}));
  EXPECT_FALSE(srv->setNetDNS({}));
  EXPECT_FALSE(srv->netModes("a"));
}

TEST(NetCoordinator, TheStunResponderTellsEachRequestItsSourceAndIsAnnounced) {
  service::NetScript script;
  script.punch = true;
  script.stunResponder = true;
  auto srv = startServer(script);
  ASSERT_NE(srv->stunPort(), 0);
  auto a = dial(*srv);
  EXPECT_EQ(std::ranges::count(grantOf(a), "wg_punch"), 1);
  auto [reg, map] = a.join(keyOf(1), "a");
  EXPECT_TRUE(reg.Punch);
  EXPECT_EQ(reg.STUNPort, srv->stunPort());

  boost::asio::io_context ioc;
  ip::udp::socket client(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const ip::udp::endpoint responder(ip::make_address("127.0.0.1"), srv->stunPort());
  const stun::TxID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Neither plain bytes nor a STUN answer gets an answer: the first datagram
  // back is the one for the request sent last.
  client.send_to(boost::asio::buffer(std::string("not stun")), responder);
  client.send_to(boost::asio::buffer(stun::BindingSuccess(id, {})), responder);
  client.send_to(boost::asio::buffer(stun::BindingRequest(id)), responder);
  ip::udp::endpoint from;
  const auto answer = receiveFrom(client, from);
  EXPECT_EQ(from, responder);
  auto mapped = stun::ParseBindingResponse(base::asBytes(answer), id);
  ASSERT_TRUE(mapped) << answer.size() << " bytes";
  ASSERT_TRUE(mapped->is4());
  EXPECT_EQ(ip::make_address_v4(ip::address_v4::bytes_type{mapped->ip[0], mapped->ip[1], mapped->ip[2], mapped->ip[3]}),
            ip::make_address_v4("127.0.0.1"));
  EXPECT_EQ(mapped->port, client.local_endpoint().port());
  EXPECT_TRUE(receiveFrom(client, from, 200).empty()) << "one answer only";

  // A port the script names wins over the responder's.
  script.stunPort = 3478;
  auto named = startServer(script);
  auto b = dial(*named);
  EXPECT_EQ(b.join(keyOf(1), "b").first.STUNPort, 3478);
  EXPECT_NE(named->stunPort(), 0);
  EXPECT_EQ(startServer()->stunPort(), 0) << "no responder unless asked for";
}

// Two nodes with disco keys and endpoints, each having seen the other join.
struct PunchPair {
  std::unique_ptr<service::Server> srv;
  Peer a, b;
  protocol::NetEndpoints epsA{.Type = "net_endpoints", .Endpoints = {"10.0.0.1:4000", "[fd00::1]:4000"}};
  protocol::NetEndpoints epsB{.Type = "net_endpoints", .Endpoints = {"192.0.2.2:5000"}};

  explicit PunchPair(bool punch) {
    service::NetScript script;
    script.punch = punch;
    srv = startServer(script);
    a = dial(*srv);
    a.join(keyOf(1), "a", keyOf(101));
    b = dial(*srv);
    b.join(keyOf(2), "b", keyOf(102));
    (void)a.nextRecord<protocol::NetMap>("net_map");  // b joined
    a.send(epsA, protocol::TypeNetEndpoints);
    b.send(epsB, protocol::TypeNetEndpoints);
    // The links are read apart: both lists are in before any request.
    EXPECT_TRUE(srv->awaitNetEndpoints("a", 3s));
    EXPECT_TRUE(srv->awaitNetEndpoints("b", 3s));
  }
  void ask(Peer& from, const std::string& peerKey) {
    from.send(protocol::NetPunchReq{.Type = "net_punch_req", .PeerWGPub = peerKey}, protocol::TypeNetPunchReq);
  }
  // Returns once the coordinator has read everything `from` sent so far: a
  // path report sent after it is recorded. (A read that times out would end
  // the test client's link, so silence is shown by what comes next instead.)
  void settle(Peer& from, const std::string& node) {
    const auto before = srv->netStatus(node);
    const std::uint64_t count = before ? before->reports : 0;
    from.send(protocol::NetStatus{.Type = "net_status", .Paths = {}}, protocol::TypeNetStatus);
    EXPECT_TRUE(srv->awaitNetStatus(
        node, [count](const auto& r) { return r.reports > count; }, 3s));
  }
};

protocol::NetPunch punchOf(int key, const protocol::NetEndpoints& eps) {
  return {.Type = "net_punch", .PeerWGPub = keyOf(key), .PeerDiscoPub = keyOf(key + 100), .Endpoints = eps.Endpoints};
}

TEST(NetCoordinator, APunchRequestSendsBothNodesTheOthersKeysAndEndpoints) {
  PunchPair p(true);
  EXPECT_EQ(*p.srv->netEndpoints("a"), p.epsA.Endpoints);
  p.ask(p.a, keyOf(2));
  EXPECT_EQ(p.a.nextRecord<protocol::NetPunch>("net_punch"), punchOf(2, p.epsB));
  EXPECT_EQ(p.b.nextRecord<protocol::NetPunch>("net_punch"), punchOf(1, p.epsA));

  // Requests naming nobody, itself or a bridged peer send nothing: the next
  // punch either node gets is the test's own, by node id and by name, with
  // b's newest list.
  ASSERT_TRUE(p.srv->addBridgedPeer("go", keyOf(7), "100.64.0.200", "127.0.0.1:9", "127.0.0.1:0"));
  (void)p.a.nextRecord<protocol::NetMap>("net_map");
  (void)p.b.nextRecord<protocol::NetMap>("net_map");
  for (const auto& key : {keyOf(9), keyOf(1), keyOf(7), std::string("not a key")}) p.ask(p.a, key);
  p.epsB.Endpoints = {"192.0.2.2:5001"};
  p.b.send(p.epsB, protocol::TypeNetEndpoints);
  p.settle(p.a, "a");
  p.settle(p.b, "b");
  ASSERT_TRUE(p.srv->sendNetPunch("node-1", "b"));
  EXPECT_EQ(p.a.nextRecord<protocol::NetPunch>("net_punch"), punchOf(2, p.epsB));
  EXPECT_EQ(p.b.nextRecord<protocol::NetPunch>("net_punch"), punchOf(1, p.epsA));
  EXPECT_FALSE(p.srv->sendNetPunch("a", "nobody"));
  EXPECT_FALSE(p.srv->sendNetPunch("a", "a"));

  // Nor does one for a node that went offline, and the test's punch fails.
  p.b.client->close(1000);
  (void)p.a.nextRecord<protocol::NetMap>("net_map");  // b offline
  p.ask(p.a, keyOf(2));
  p.settle(p.a, "a");
  EXPECT_FALSE(p.srv->sendNetPunch("a", "b"));
  // Back on a new link, b's old endpoints are gone until it sends new ones;
  // a hears of b online and nothing else.
  auto b2 = dial(*p.srv);
  b2.join(keyOf(2), "b", keyOf(102));
  EXPECT_EQ(*p.srv->netEndpoints("b"), std::vector<std::string>{});
  EXPECT_TRUE(p.a.nextRecord<protocol::NetMap>("net_map").Peers.at(0).Online);
}

TEST(NetCoordinator, WithPunchingOffRequestsAreIgnored) {
  PunchPair p(false);
  EXPECT_EQ(std::ranges::count(grantOf(p.a), "wg_punch"), 0);
  p.ask(p.a, keyOf(2));
  p.settle(p.a, "a");
  // The first punch either node sees is the test's own.
  p.epsA.Endpoints = {"10.0.0.1:4001"};
  p.a.send(p.epsA, protocol::TypeNetEndpoints);
  p.settle(p.a, "a");
  ASSERT_TRUE(p.srv->sendNetPunch("a", "b"));
  EXPECT_EQ(p.a.nextRecord<protocol::NetPunch>("net_punch"), punchOf(2, p.epsB));
  EXPECT_EQ(p.b.nextRecord<protocol::NetPunch>("net_punch"), punchOf(1, p.epsA));
}

TEST(NetCoordinator, PathReportsAreKeptPerNode) {
  auto srv = startServer();
  auto a = dial(*srv);
  a.join(keyOf(1), "box");
  auto b = dial(*srv);
  b.join(keyOf(2), "box");
  EXPECT_FALSE(srv->netStatus("node-1")) << "nothing reported yet";
  protocol::NetStatus first{.Type = "net_status", .Paths = {{.PeerWGPub = keyOf(2), .Path = "relay", .RTTMs = 0}}};
  protocol::NetStatus second{.Type = "net_status", .Paths = {{.PeerWGPub = keyOf(2), .Path = "direct", .RTTMs = 3}}};
  a.send(first, protocol::TypeNetStatus);
  a.send(second, protocol::TypeNetStatus);
  auto got = srv->awaitNetStatus(
      "node-1",
      [](const service::NetStatusRecord& r) { return !r.latest.Paths.empty() && r.latest.Paths[0].Path == "direct"; },
      3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->latest, second);
  EXPECT_EQ(got->reports, 2u);
  EXPECT_EQ(srv->netStatus(keyOf(1))->latest, second) << "named by its key";
  EXPECT_FALSE(srv->netStatus("box")) << "two nodes carry that name";
  EXPECT_FALSE(srv->netStatus("node-2"));
  EXPECT_FALSE(srv->awaitNetStatus(
      "node-2", [](const auto&) { return true; }, 100ms));
  // A link without a registered node reports to nobody.
  auto c = dial(*srv);
  c.send(second, protocol::TypeNetStatus);
  EXPECT_TRUE(c.silentFor(100ms));
  EXPECT_EQ(srv->netStatus("node-1")->reports, 2u);
}

TEST(NetCoordinator, AccessLogReportsAreKeptPerNodeInOrderWithABoundedHistory) {
  auto srv = startServer();
  auto a = dial(*srv);
  a.join(keyOf(1), "a");
  auto b = dial(*srv);
  b.join(keyOf(2), "b");
  EXPECT_EQ(*srv->netAccessLogs("a"), std::vector<protocol::NetAccessLog>{}) << "nothing reported yet";
  const protocol::NetAccessLog first{.Type = "net_access_log",
                                     .WindowSec = 30,
                                     .Entries = {{.SrcIP = "100.64.0.2",
                                                  .Proto = "tcp",
                                                  .Port = 22,
                                                  .Decision = "allow",
                                                  .Rule = "ssh",
                                                  .Flows = 2,
                                                  .Packets = 2,
                                                  .Bytes = 120}},
                                     .Truncated = 0};
  auto second = first;
  second.Entries[0] = {.SrcIP = "100.64.0.2",
                       .Proto = "icmp",
                       .Port = 0,
                       .Decision = "deny",
                       .Rule = "",
                       .Flows = 1,
                       .Packets = 1,
                       .Bytes = 84};
  second.Truncated = 50;
  a.send(first, protocol::TypeNetAccessLog);
  a.send(second, protocol::TypeNetAccessLog);
  auto got = srv->awaitNetAccessLogs(
      "a", [](const auto& logs) { return logs.size() == 2; }, 3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector{first, second}));
  EXPECT_EQ(*srv->netAccessLogs(keyOf(1)), *got) << "named by its key";
  EXPECT_TRUE(srv->netAccessLogs("b")->empty());
  EXPECT_FALSE(srv->netAccessLogs("c"));
  // A link without a registered node reports to nobody.
  auto c = dial(*srv);
  c.send(first, protocol::TypeNetAccessLog);
  EXPECT_TRUE(c.silentFor(100ms));
  EXPECT_EQ(srv->netAccessLogs("a")->size(), 2u);
  // A node that keeps reporting keeps only its newest reports.
  auto report = first;
  for (std::size_t i = 0; i <= service::kKeptNetAccessLogs; ++i) {
    report.WindowSec = static_cast<std::int64_t>(i);
    b.send(report, protocol::TypeNetAccessLog);
  }
  got = srv->awaitNetAccessLogs(
      "b",
      [](const auto& logs) {
        return !logs.empty() && logs.back().WindowSec == static_cast<std::int64_t>(service::kKeptNetAccessLogs);
      },
      3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), service::kKeptNetAccessLogs);
  EXPECT_EQ(got->front().WindowSec, 1);
}

TEST(NetCoordinator, ModeReportsAreKeptPerNodeAndItsNewestIsItsTunInTheMaps) {
  service::NetScript script;
  script.tun = true;
  auto srv = startServer(script);
  auto a = dial(*srv);
  a.join(keyOf(1), "a");
  auto b = dial(*srv);
  b.join(keyOf(2), "b");
  (void)a.nextRecord<protocol::NetMap>("net_map");  // b joined
  EXPECT_EQ(*srv->netModes("a"), std::vector<bool>{}) << "nothing reported yet";

  const auto mode = [](bool on) { return protocol::NetMode{.Type = "net_mode", .TUN = on}; };
  for (bool on : {true, true, false, true}) a.send(mode(on), protocol::TypeNetMode);
  auto got = srv->awaitNetModes(
      "a", [](const auto& modes) { return modes.size() == 4; }, 3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector{true, true, false, true}));
  EXPECT_EQ(*srv->netModes(keyOf(1)), *got) << "named by its key";
  EXPECT_TRUE(srv->netModes("b")->empty());
  EXPECT_FALSE(srv->netModes("c"));
  // The others hear of each change, not of a repeat.
  for (bool on : {true, false, true}) {
    auto delta = b.nextRecord<protocol::NetMap>("net_map");
    ASSERT_EQ(delta.Peers.size(), 1u);
    EXPECT_EQ(delta.Peers[0].WGPub, keyOf(1));
    EXPECT_EQ(delta.Peers[0].TUN, on);
  }
  // A newcomer finds it in its full map, and it finds itself in its next map.
  auto c = dial(*srv);
  auto [regC, mapC] = c.join(keyOf(3), "c");
  ASSERT_EQ(mapC.Peers.size(), 2u);
  EXPECT_TRUE(mapC.Peers[0].TUN);
  EXPECT_FALSE(mapC.Peers[1].TUN);
  EXPECT_TRUE(a.nextRecord<protocol::NetMap>("net_map").Self.TUN);

  // Its mode ends with its link; back on a new one it starts without it,
  // and its reports so far stay.
  (void)b.nextRecord<protocol::NetMap>("net_map");  // c joined
  a.client->close(1000);
  auto down = b.nextRecord<protocol::NetMap>("net_map");
  ASSERT_EQ(down.Peers.size(), 1u);
  EXPECT_FALSE(down.Peers[0].Online);
  EXPECT_FALSE(down.Peers[0].TUN);
  auto a2 = dial(*srv);
  auto [again, map2] = a2.join(keyOf(1), "a");
  EXPECT_FALSE(map2.Self.TUN);
  EXPECT_EQ(srv->netModes("a")->size(), 4u);
  // A link without a registered node reports to nobody.
  auto d = dial(*srv);
  d.send(mode(true), protocol::TypeNetMode);
  EXPECT_TRUE(d.silentFor(100ms));
  EXPECT_EQ(srv->netModes("a")->size(), 4u);
}

}  // namespace
