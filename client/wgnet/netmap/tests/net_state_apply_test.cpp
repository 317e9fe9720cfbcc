// Merging maps into the state: what a full map replaces, what a delta keeps,
// and the order of removals and insertions.
#include <gtest/gtest.h>

#include "netmap/net_state.hpp"

namespace {

using protocol::NetMap;
using protocol::NetPeer;

NetPeer peer(std::string key, std::string ip = "100.64.0.9") {
  return NetPeer{.WGPub = std::move(key), .IP = std::move(ip)};
}

std::vector<std::string> peerKeys(const netmap::NetState& st) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : st.Peers) keys.push_back(k);
  return keys;
}

// A state built by a full map with two peers, a share each way, an ACL, DNS and an MTU.
netmap::NetState seeded() {
  netmap::NetState st;
  st.Apply(NetMap{.Epoch = 5,
                  .Full = true,
                  .Self = NetPeer{.Name = "me"},
                  .MTU = 1400,
                  .Peers = {peer("A"), peer("B")},
                  .SharesIn = {{.ID = "in1"}},
                  .SharesOut = {{.ID = "out1"}},
                  .ACLSet = true,
                  .ACL = {{.Proto = "tcp"}},
                  .DNS = protocol::NetDNS{.Zone = "q"}});
  return st;
}

TEST(NetStateApply, DeltaAndFullMapsFollowTheirRules) {
  struct Case {
    const char* name;
    NetMap map;
    std::vector<std::string> peers;
    std::size_t sharesIn, sharesOut, acl;
    bool dns;
    std::int64_t mtu;
  } cases[] = {
      {"full without anything empties all", NetMap{.Full = true}, {}, 0, 0, 0, false, 1400},
      {"delta removes only the named peer", NetMap{.RemovedPeers = {"A"}}, {"B"}, 1, 1, 1, true, 1400},
      {"removal then listing keeps the listed",
       NetMap{.Peers = {peer("A", "100.64.0.7")}, .RemovedPeers = {"A"}},
       {"A", "B"},
       1,
       1,
       1,
       true,
       1400},
      {"removed shares both ways",
       NetMap{.RemovedSharesIn = {"in1"}, .RemovedSharesOut = {"out1"}},
       {"A", "B"},
       0,
       0,
       1,
       true,
       1400},
      {"acl listed without acl_set is ignored", NetMap{.ACL = {{}, {}}}, {"A", "B"}, 1, 1, 1, true, 1400},
      {"acl_set without acl clears it", NetMap{.ACLSet = true}, {"A", "B"}, 1, 1, 0, true, 1400},
      {"mtu given replaces", NetMap{.MTU = 1280}, {"A", "B"}, 1, 1, 1, true, 1280},
      {"full with peers replaces the table", NetMap{.Full = true, .Peers = {peer("C")}}, {"C"}, 0, 0, 0, false, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = seeded();
    st.Apply(c.map);
    EXPECT_EQ(peerKeys(st), c.peers);
    EXPECT_EQ(st.SharesIn.size(), c.sharesIn);
    EXPECT_EQ(st.SharesOut.size(), c.sharesOut);
    EXPECT_EQ(st.ACL.size(), c.acl);
    EXPECT_EQ(st.DNS.has_value(), c.dns);
    EXPECT_EQ(st.MTU, c.mtu);
  }
}

TEST(NetStateApply, EpochAndSelfFollowEveryMapEvenBackwards) {
  auto st = seeded();
  st.Apply(NetMap{.Epoch = 2});
  EXPECT_EQ(st.Epoch, 2);
  EXPECT_EQ(st.Self, NetPeer{});  // a map without an own entry leaves an empty one
  EXPECT_EQ(st.Peers.size(), 2u);
}

TEST(NetStateApply, ALaterDuplicateInOneMapWinsAndAReplacedPeerTakesItsNewAddress) {
  auto st = seeded();
  st.Apply(NetMap{.Peers = {peer("A", "100.64.0.20"), peer("A", "100.64.0.21")}});
  EXPECT_EQ(st.Peers.at("A").IP, "100.64.0.21");
}

}  // namespace
