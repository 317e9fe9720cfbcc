// The path manager against a peer whose discovery key the test holds: the
// peer's pings and pongs are sealed here, ours are opened here, and the
// clock moves only when the test says so.
#include "path_mgr.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace {

using namespace std::chrono_literals;
using wgnet::discoMsg;
using wireguard::AddrPort;
using wireguard::IpAddr;

const std::string kPeerWG = "cGVlci13Zy1rZXktLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
const std::string kPeerIP = "10.7.0.2";

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }
AddrPort ep(std::string_view text) { return *AddrPort::parse(text); }
std::string str(const AddrPort& a) { return a.addr.toString() + ":" + std::to_string(a.port); }

struct Rig {
  wgnet::ClockReading t{base::Time::fromUnix(1'800'000'000), std::chrono::steady_clock::time_point(1h)};
  wgnet::DiscoKey self = *wgnet::GenerateDiscoKey();
  wgnet::DiscoKey peer = *wgnet::GenerateDiscoKey();
  wgnet::KeyBytes peerShared = *wgnet::discoShared(self.Pub, peer.Priv);  // the peer's view

  struct Sent {
    AddrPort to;
    base::Bytes pkt;
  };
  std::vector<Sent> sent;
  int changes = 0;
  std::vector<std::string> asks;
  std::unique_ptr<wgnet::pathMgr> pm;

  explicit Rig(bool allowLoopback = false) {
    pm = std::make_unique<wgnet::pathMgr>(wgnet::pathMgr::Config{
        self,
        [this] { return t; },
        {},
        // Every callback calls back in, as the node's do: with the lock
        // still held that would deadlock.
        [this](const AddrPort& to, base::ByteView pkt) -> base::Result<void> {
          sent.push_back({to, base::Bytes(pkt.begin(), pkt.end())});
          (void)pm->route(ip(kPeerIP));
          return {};
        },
        [this] {
          ++changes;
          (void)pm->snapshot();
        },
        [this](const std::string& key) {
          asks.push_back(key);
          (void)pm->lookupSrc(ep("192.0.2.1:1"));
        },
        allowLoopback,
    });
  }

  void advance(base::Duration d) {
    t.wall = t.wall.add(d);
    t.mono += d;
  }
  bool addPeer() { return pm->setPeer(ip(kPeerIP), kPeerWG, peer.PubB64()); }

  // Our pings since the last call, as the peer opens them, with where they went.
  std::vector<std::pair<std::string, discoMsg>> takePings() {
    std::vector<std::pair<std::string, discoMsg>> out;
    for (const auto& s : sent) {
      auto msg = wgnet::openDisco(peerShared, s.pkt);
      EXPECT_TRUE(msg.has_value());
      if (msg && msg->type == wgnet::kDiscoPing) out.emplace_back(str(s.to), *msg);
    }
    sent.clear();
    return out;
  }
  wgnet::DiscoTxID pingTo(const std::string& to) {
    for (const auto& [where, msg] : takePings())
      if (where == to) return msg.txid;
    ADD_FAILURE() << "no ping to " << to;
    return {};
  }

  base::Bytes sealed(std::uint8_t type, const wgnet::DiscoTxID& id, base::Time when) {
    return *wgnet::sealDisco(peerShared, peer, discoMsg{type, when, id, {}});
  }
  void deliver(const base::Bytes& pkt, const std::string& from) {
    const auto a = ep(from);
    pm->handleDisco(pkt, a.addr, a.port);
  }

  // A punch to `cand`, whose ping the peer answers after `rtt` from `from`.
  void establish(const std::string& cand, base::Duration rtt, const std::string& from) {
    ASSERT_TRUE(addPeer());
    pm->punch(kPeerWG, {cand});
    const auto id = pingTo(cand);
    advance(rtt);
    deliver(sealed(wgnet::kDiscoPong, id, t.wall), from);
  }

  std::optional<std::string> routed() {
    auto r = pm->route(ip(kPeerIP));
    return r ? std::optional(str(*r)) : std::nullopt;
  }
};

TEST(PathMgr, PongMakesTheDirectPathAtItsSourceAddress) {
  Rig r;
  // The ping goes to the reported address; the answer comes from a NAT's
  // other mapping, and that is the address that works.
  r.establish("198.51.100.7:41641", 12ms, "203.0.113.9:6000");
  EXPECT_EQ(r.routed(), "203.0.113.9:6000");
  EXPECT_EQ(r.pm->lookupSrc(ep("203.0.113.9:6000")), ip(kPeerIP));
  EXPECT_EQ(r.pm->lookupSrc(ep("[::ffff:203.0.113.9]:6000")), ip(kPeerIP));
  EXPECT_FALSE(r.pm->lookupSrc(ep("198.51.100.7:41641")));
  EXPECT_EQ(r.changes, 1);
  const auto rows = r.pm->snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "direct");
  EXPECT_EQ(str(rows[0].Addr), "203.0.113.9:6000");
  EXPECT_EQ(rows[0].RTT, 12ms);
  EXPECT_TRUE(rows[0].HasDisco);
  EXPECT_EQ(rows[0].WGPub, kPeerWG);
  // A jump of the wall clock is no silence of the path.
  r.t.wall = r.t.wall.add(1h);
  EXPECT_EQ(r.routed(), "203.0.113.9:6000");
  r.pm->step(r.t);
  EXPECT_EQ(r.routed(), "203.0.113.9:6000");

  // The same map again keeps the path; a new disco key starts over on relay.
  EXPECT_FALSE(r.addPeer());
  EXPECT_EQ(r.routed(), "203.0.113.9:6000");
  r.peer = *wgnet::GenerateDiscoKey();
  EXPECT_TRUE(r.addPeer());
  EXPECT_FALSE(r.routed());
  EXPECT_FALSE(r.pm->lookupSrc(ep("203.0.113.9:6000")));
  EXPECT_EQ(r.pm->snapshot()[0].Path, "relay");
}

TEST(PathMgr, PongsWithoutALivePingAreIgnored) {
  Rig r;
  ASSERT_TRUE(r.addPeer());
  r.pm->punch(kPeerWG, {"198.51.100.7:41641"});
  const auto id = r.pingTo("198.51.100.7:41641");
  r.deliver(r.sealed(wgnet::kDiscoPong, wgnet::DiscoTxID{1, 2, 3}, r.t.wall), "198.51.100.7:41641");
  EXPECT_FALSE(r.routed());
  EXPECT_FALSE(r.pm->lookupSrc(ep("198.51.100.7:41641"))) << "an unsolicited pong verifies nothing";
  // Past the ping's lifetime a step forgets it.
  r.advance(10s + 1ms);
  r.pm->step(r.t);
  r.deliver(r.sealed(wgnet::kDiscoPong, id, r.t.wall), "198.51.100.7:41641");
  EXPECT_FALSE(r.routed());
  EXPECT_EQ(r.changes, 0);
}

TEST(PathMgr, SwitchesOnlyForAClearGain) {
  struct Case {
    base::Duration current, offered;
    bool switches;
  };
  const std::vector<Case> cases = {
      {10ms, 7600us, false},  // not below 75 %
      {10ms, 7ms, true},
      {4ms, 2500us, false},  // below 75 % but gains less than 2 ms
      {4ms, 1900us, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current.count() << " -> " << c.offered.count());
    Rig r;
    ASSERT_TRUE(r.addPeer());
    r.pm->punch(kPeerWG, {"198.51.100.7:1000", "198.51.100.8:2000"});
    const auto first = r.pingTo("198.51.100.7:1000");
    r.advance(c.current);
    r.deliver(r.sealed(wgnet::kDiscoPong, first, r.t.wall), "198.51.100.7:1000");
    ASSERT_EQ(r.routed(), "198.51.100.7:1000");
    // The window's next pass probes both again.
    r.advance(1s);
    r.pm->step(r.t);
    const auto second = r.pingTo("198.51.100.8:2000");
    r.advance(c.offered);
    r.deliver(r.sealed(wgnet::kDiscoPong, second, r.t.wall), "198.51.100.8:2000");
    EXPECT_EQ(r.routed(), c.switches ? "198.51.100.8:2000" : "198.51.100.7:1000");
    EXPECT_EQ(r.pm->snapshot()[0].RTT, c.switches ? c.offered : c.current);
    EXPECT_EQ(r.changes, c.switches ? 2 : 1);
  }
}

TEST(PathMgr, SilentPathGetsKeepalivesThenDiesAfterThirtySeconds) {
  Rig r;
  r.establish("198.51.100.7:41641", 5ms, "198.51.100.7:41641");
  const int before = r.changes;
  // Stay past the probe window so that only keepalives are sent.
  const auto alive = r.t.mono;
  auto stepAt = [&](base::Duration since) {
    r.t.mono = alive + since;
    r.pm->step(r.t);
    return r.takePings().size();
  };
  EXPECT_EQ(stepAt(24s), 0u);
  EXPECT_EQ(stepAt(25s), 1u);
  EXPECT_EQ(stepAt(27s), 0u) << "less than the gap after the last keepalive";
  EXPECT_EQ(stepAt(28s), 1u);

  r.t.mono = alive + 30s;
  EXPECT_EQ(r.routed(), "198.51.100.7:41641");
  EXPECT_EQ(r.pm->snapshot()[0].Path, "direct");
  r.t.mono = alive + 30s + 1ns;
  EXPECT_FALSE(r.routed());
  EXPECT_EQ(r.pm->snapshot()[0].Path, "relay");
  EXPECT_TRUE(r.asks.empty());
  r.pm->step(r.t);
  EXPECT_EQ(r.asks, std::vector<std::string>{kPeerWG});
  EXPECT_EQ(r.changes, before + 1);
  // The verified source outlives the path: it is still the last direct address.
  EXPECT_EQ(r.pm->lookupSrc(ep("198.51.100.7:41641")), ip(kPeerIP));
}

TEST(PathMgr, FailedDirectSendFallsBackAndAsksAgainAtTheNextStep) {
  Rig r;
  r.establish("198.51.100.7:41641", 5ms, "198.51.100.7:41641");
  const int before = r.changes;
  r.pm->failDirect(ip(kPeerIP));
  EXPECT_FALSE(r.routed());
  EXPECT_EQ(r.changes, before + 1);
  r.pm->failDirect(ip(kPeerIP));
  r.pm->failDirect(ip("10.7.0.99"));
  EXPECT_EQ(r.changes, before + 1) << "only a path that was direct changes";
  EXPECT_TRUE(r.asks.empty());
  r.pm->step(r.t);
  EXPECT_EQ(r.asks, std::vector<std::string>{kPeerWG});
}

TEST(PathMgr, RetriesWithDoublingWaitsAfterFailedWindows) {
  Rig r;
  ASSERT_TRUE(r.addPeer());
  const auto start = r.t.mono;
  r.pm->punch(kPeerWG, {"198.51.100.7:41641"});
  std::vector<base::Duration> askedAt;
  for (int tick = 1; tick <= 2400; ++tick) {  // 20 minutes of 500 ms steps
    r.t.mono = start + tick * 500ms;
    r.pm->step(r.t);
    if (!r.asks.empty()) askedAt.push_back(r.t.mono - start);
    r.asks.clear();
  }
  // Each wait counts from the end of the previous 12 s window.
  const std::vector<base::Duration> want = {
      42s, 42s + 12s + 60s, 114s + 12s + 120s, 246s + 12s + 240s, 498s + 12s + 300s, 810s + 12s + 300s};
  EXPECT_EQ(askedAt, want);
}

TEST(PathMgr, PunchAddsOnlyAcceptableCandidatesUpToThirtyTwo) {
  std::vector<std::string> eps = {
      "garbage",        "198.51.100.1",       "0.0.0.0:5",      "[::]:5",         "224.0.0.5:5",
      "[ff02::1]:5",    "169.254.1.1:5",      "[fe80::1]:5",    "127.0.0.1:5",    "[::1]:5",
      "198.51.100.1:0", "198.51.100.1:65536", "198.51.100.1:7", "198.51.100.1:7", "[::ffff:198.51.100.1]:7",
      "[2001:db8::1]:9"};
  for (int i = 0; i < 40; ++i) eps.push_back("192.0.2." + std::to_string(i + 1) + ":100");
  Rig r;
  ASSERT_TRUE(r.addPeer());
  r.pm->punch(kPeerWG, eps);
  std::vector<std::string> targets;
  for (const auto& [to, msg] : r.takePings()) targets.push_back(to);
  ASSERT_EQ(targets.size(), 32u);
  EXPECT_EQ(targets[0], "198.51.100.1:7");
  EXPECT_EQ(targets[1], "2001:db8::1:9");
  EXPECT_EQ(targets[2], "192.0.2.1:100");
  EXPECT_EQ(targets[31], "192.0.2.30:100");
  // Passes inside the window keep their gap.
  r.advance(500ms);
  r.pm->step(r.t);
  EXPECT_TRUE(r.takePings().empty());
  r.advance(500ms);
  r.pm->step(r.t);
  EXPECT_EQ(r.takePings().size(), 32u);
  // A later punch finds the list full.
  r.pm->punch(kPeerWG, {"203.0.113.1:1"});
  EXPECT_EQ(r.takePings().size(), 32u);

  // Nothing happens for peers that are unknown or cannot be probed.
  r.pm->punch("unknown", {"203.0.113.1:1"});
  ASSERT_FALSE(r.pm->setPeer(ip("10.7.0.3"), "unkeyed", ""));
  r.pm->punch("unkeyed", {"203.0.113.1:1"});
  EXPECT_TRUE(r.sent.empty());
}

TEST(PathMgr, AcceptableCandidates) {
  Rig strict;
  Rig loose(true);
  struct Case {
    const char* ep;
    bool strict, loose;
  };
  const std::vector<Case> cases = {
      {"198.51.100.1:7", true, true},   {"[2001:db8::1]:7", true, true}, {"[::ffff:10.1.2.3]:7", true, true},
      {"127.0.0.1:7", false, true},     {"[::1]:7", false, true},        {"[::ffff:127.0.0.1]:7", false, true},
      {"198.51.100.1:0", false, false}, {"0.0.0.0:7", false, false},     {"[::]:7", false, false},
      {"239.1.2.3:7", false, false},    {"[ff05::2]:7", false, false},   {"169.254.9.9:7", false, false},
      {"[febf::1]:7", false, false},    {"[fec0::1]:7", true, true},
  };
  for (const auto& c : cases) {
    const auto a = ep(c.ep);
    EXPECT_EQ(strict.pm->acceptCandidate(a.addr, a.port), c.strict) << c.ep;
    EXPECT_EQ(loose.pm->acceptCandidate(a.addr, a.port), c.loose) << c.ep;
  }
  EXPECT_FALSE(strict.pm->acceptCandidate(IpAddr{}, 7));
}

TEST(PathMgr, PeersWithoutAUsableDiscoKeyStayOnRelay) {
  const std::string lowOrder = base::encodeBase64(base::Bytes(32, 0));
  const std::string shortKey = base::encodeBase64(base::Bytes(31, 7));
  for (const std::string& key : {std::string(), std::string("not base64!"), shortKey, lowOrder}) {
    SCOPED_TRACE(key);
    Rig r;
    EXPECT_FALSE(r.pm->setPeer(ip(kPeerIP), kPeerWG, key));
    r.pm->punch(kPeerWG, {"198.51.100.7:41641"});
    r.pm->step(r.t);
    EXPECT_TRUE(r.sent.empty());
    const auto rows = r.pm->snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].HasDisco);
    EXPECT_EQ(rows[0].Path, "relay");
    // Nor can a packet claiming that key reach it.
    auto forged =
        *wgnet::sealDisco(wgnet::KeyBytes{}, wgnet::DiscoKey{}, discoMsg{wgnet::kDiscoPing, r.t.wall, {}, {}});
    r.deliver(forged, "198.51.100.7:41641");
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(PathMgr, PingsAreAcceptedWithinFiveMinutesOfOurClockAndOnlyOnce) {
  struct Case {
    base::Duration off;
    bool accepted;
  };
  const std::vector<Case> cases = {{-301s, false}, {-300s, true}, {-299s, true},
                                   {299s, true},   {300s, true},  {301s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off.count());
    Rig r;
    ASSERT_TRUE(r.addPeer());
    const auto ping = r.sealed(wgnet::kDiscoPing, wgnet::DiscoTxID{4, 5, 6}, r.t.wall.add(c.off));
    r.deliver(ping, "203.0.113.9:6000");
    std::vector<discoMsg> pongs;
    for (const auto& s : r.sent) {
      auto msg = wgnet::openDisco(r.peerShared, s.pkt);
      ASSERT_TRUE(msg.has_value());
      if (msg->type == wgnet::kDiscoPong) {
        EXPECT_EQ(str(s.to), "203.0.113.9:6000");
        EXPECT_EQ(s.pkt.size(), 106u);
        pongs.push_back(*msg);
      }
    }
    if (!c.accepted) {
      EXPECT_TRUE(r.sent.empty());
      EXPECT_FALSE(r.pm->lookupSrc(ep("203.0.113.9:6000")));
      continue;
    }
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].txid, (wgnet::DiscoTxID{4, 5, 6}));
    EXPECT_EQ(pongs[0].src.addr, ip("203.0.113.9"));
    EXPECT_EQ(pongs[0].src.port, 6000);
    // The source is verified at once and probed as a new candidate.
    EXPECT_EQ(r.pm->lookupSrc(ep("203.0.113.9:6000")), ip(kPeerIP));
    EXPECT_EQ(r.takePings().size(), 1u);
    // The same packet again is a replay.
    r.advance(1min);
    r.deliver(ping, "203.0.113.9:6000");
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(PathMgr, VerifiedSourcesAreBoundedAndBelongToOnePeer) {
  Rig r;
  ASSERT_TRUE(r.addPeer());
  auto from = [](int i) { return "198.51.100." + std::to_string(i) + ":7"; };
  for (int i = 1; i <= 17; ++i) {
    r.advance(1s);
    r.deliver(r.sealed(wgnet::kDiscoPing, wgnet::DiscoTxID{static_cast<std::uint8_t>(i)}, r.t.wall), from(i));
  }
  EXPECT_FALSE(r.pm->lookupSrc(ep(from(1)))) << "the oldest goes";
  for (int i = 2; i <= 17; ++i) EXPECT_EQ(r.pm->lookupSrc(ep(from(i))), ip(kPeerIP)) << from(i);

  // Another peer's authentic packet from the same address takes it over.
  const auto other = *wgnet::GenerateDiscoKey();
  const auto otherShared = *wgnet::discoShared(r.self.Pub, other.Priv);
  ASSERT_TRUE(r.pm->setPeer(ip("10.7.0.3"), "other", other.PubB64()));
  r.deliver(*wgnet::sealDisco(otherShared, other, discoMsg{wgnet::kDiscoPing, r.t.wall, {9}, {}}), from(5));
  EXPECT_EQ(r.pm->lookupSrc(ep(from(5))), ip("10.7.0.3"));
  // It left the first peer's set, so a new source there evicts nothing.
  r.deliver(r.sealed(wgnet::kDiscoPing, {18}, r.t.wall), from(18));
  EXPECT_EQ(r.pm->lookupSrc(ep(from(2))), ip(kPeerIP));
  // Once the other peer leaves, the address belongs to nobody.
  r.pm->removePeer(ip("10.7.0.3"));
  EXPECT_FALSE(r.pm->lookupSrc(ep(from(5))));
  EXPECT_EQ(r.pm->lookupSrc(ep(from(6))), ip(kPeerIP));
}

TEST(PathMgr, TheDirectAddressOutlivesAFullVerifiedSet) {
  Rig r;
  r.establish("198.51.100.7:41641", 5ms, "198.51.100.7:41641");
  for (int i = 1; i <= 20; ++i) {
    r.advance(1s);
    const auto from = "203.0.113." + std::to_string(i) + ":7";
    r.deliver(r.sealed(wgnet::kDiscoPing, wgnet::DiscoTxID{static_cast<std::uint8_t>(i)}, r.t.wall), from);
  }
  EXPECT_EQ(r.pm->lookupSrc(ep("198.51.100.7:41641")), ip(kPeerIP));
  EXPECT_FALSE(r.pm->lookupSrc(ep("203.0.113.5:7")));
  EXPECT_EQ(r.pm->lookupSrc(ep("203.0.113.6:7")), ip(kPeerIP));
  EXPECT_EQ(r.routed(), "198.51.100.7:41641");
}

TEST(PathMgr, RemovePeerSignalsAChangeEvenForAnUnknownAddress) {
  Rig r;
  r.establish("198.51.100.7:41641", 5ms, "198.51.100.7:41641");
  const int before = r.changes;
  r.pm->removePeer(ip("10.7.0.99"));
  EXPECT_EQ(r.changes, before + 1);
  EXPECT_EQ(r.routed(), "198.51.100.7:41641");
  r.pm->removePeer(ip(kPeerIP));
  EXPECT_EQ(r.changes, before + 2);
  EXPECT_FALSE(r.routed());
  EXPECT_FALSE(r.pm->lookupSrc(ep("198.51.100.7:41641")));
  EXPECT_TRUE(r.pm->snapshot().empty());
}

TEST(PathMgr, SnapshotIsSortedByAddress) {
  Rig r;
  for (const char* a : {"10.7.0.20", "10.7.0.3", "10.7.1.1", "10.6.255.255"}) r.pm->setPeer(ip(a), a, r.peer.PubB64());
  std::vector<std::string> order;
  for (const auto& row : r.pm->snapshot()) order.push_back(row.IP.toString());
  EXPECT_EQ(order, (std::vector<std::string>{"10.6.255.255", "10.7.0.3", "10.7.0.20", "10.7.1.1"}));
}

}  // namespace
