// Which server address comes first: address forms, the hint filter, the
// merge of hints and seeds and the order of the seven sort keys.
#include <gtest/gtest.h>

#include "nodes/node_addr.hpp"
#include "nodes/node_rank.hpp"

namespace agent::nodes {
namespace {

using namespace std::chrono_literals;

TEST(NodeAddr, HintsAreCutToHostAndPort) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"wss://n1.example:443/_tunnel/v1/connect?x=1", "n1.example:443"},
      {"https://ws://n1.example:443", "ws:"},  // one prefix only, then cut at the "/"
      {"ws://n1.example:80#frag", "n1.example:80"},
      {"http://n1.example:8080?q", "n1.example:8080"},
      {"n1.example:443 trailing", "n1.example:443"},
      {"WSS://n1.example:443", "WSS:"},  // prefixes are matched as sent
      {"/only/a/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHintAddr(c.in), c.out) << c.in;
}

TEST(NodeAddr, IPHostsWithAndWithoutPortOrBrackets) {
  const struct {
    std::string_view addr;
    bool ip;
  } cases[] = {
      {"10.0.0.1:443", true},
      {" 10.0.0.1 ", true},
      {"[::1]:443", true},
      {"::1", true},
      {"[fe80::1]", true},
      {"wss://192.0.2.1:443/x", true},
      {"node.example:443", false},
      {"localhost", false},
      {"10.0.0.1:443:1", false},
      {"[::1]:443:1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPHost(c.addr), c.ip) << c.addr;
  EXPECT_TRUE(sameAddr(" Node.Example:443", "node.example:443 "));
  EXPECT_FALSE(sameAddr("node.example:443", "node.example:444"));
  EXPECT_EQ(addrKey(" Node.Example:443 "), "node.example:443");
}

protocol::NodeHint hint(std::string id, std::string addr, std::int64_t priority = 0, bool healthy = true) {
  return protocol::NodeHint{std::move(id), std::move(addr), "", priority, healthy};
}

std::vector<std::string> addrsOf(const std::vector<nodeCandidate>& ranked) {
  std::vector<std::string> out;
  for (const auto& c : ranked) out.push_back(c.Addr);
  return out;
}

TEST(RankNodes, OrdersByEachKeyInTurn) {
  const base::Time t0 = base::Time::fromUnix(1'700'000'000);
  const struct {
    std::string name;
    rankInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"the seed alone", {{"seed:443"}, {}, "", {}, {}}, {"seed:443"}},
      {"lower priority first", {{}, {hint("a", "a:1", 10), hint("b", "b:1", 5)}, "", {}, {}}, {"b:1", "a:1"}},
      {"equal priority: the shorter round trip",
       {{}, {hint("a", "a:1", 5), hint("b", "b:1", 5)}, "", {{"a:1", 30ms}, {"b:1", 20ms}}, {}},
       {"b:1", "a:1"}},
      {"unmeasured after measured",
       {{}, {hint("a", "a:1"), hint("b", "b:1")}, "", {{"b:1", 900ms}}, {}},
       {"b:1", "a:1"}},
      {"nothing measured: the order received", {{}, {hint("a", "a:1"), hint("b", "b:1")}, "", {}, {}}, {"a:1", "b:1"}},
      {"assigned before a lower priority",
       {{}, {hint("a", "a:1", 1), hint("b", "b:1", 9)}, "b", {}, {}},
       {"b:1", "a:1"}},
      {"an unhealthy assigned node after every healthy one",
       {{"seed:443"}, {hint("a", "a:1", 1, false), hint("b", "b:1", 9)}, "a", {}, {}},
       {"b:1", "seed:443", "a:1"}},
      {"failed after unfailed, the older failure first",
       {{}, {hint("a", "a:1"), hint("b", "b:1"), hint("c", "c:1")}, "", {}, {{"a:1", t0}, {"b:1", t0.add(-1s)}}},
       {"c:1", "b:1", "a:1"}},
      {"seeds after hints",
       {{"seed:443", "other:443"}, {hint("a", "a:1")}, "", {}, {}},
       {"a:1", "seed:443", "other:443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(addrsOf(rankNodes(c.in)), c.want) << c.name;
}

TEST(RankNodes, IPHintsFollowTheKindOfTheFirstSeed) {
  const std::vector<protocol::NodeHint> hints = {hint("a", "10.0.0.1:443"), hint("b", "wss://[::1]:443/p"),
                                                 hint("c", "c.example:443")};
  EXPECT_EQ(addrsOf(rankNodes({{"seed.example:443"}, hints, "", {}, {}})),
            (std::vector<std::string>{"c.example:443", "seed.example:443"}));
  EXPECT_EQ(addrsOf(rankNodes({{"10.0.0.9:443"}, hints, "", {}, {}})),
            (std::vector<std::string>{"10.0.0.1:443", "[::1]:443", "c.example:443", "10.0.0.9:443"}));
  EXPECT_EQ(rankNodes({{}, hints, "", {}, {}}).size(), 3u) << "without seeds nothing is filtered";
}

TEST(RankNodes, OneCandidatePerAddressWhateverTheCase) {
  // The hint wins over the seed of the same address, at the hint's position.
  auto ranked = rankNodes({{"Node.Example:443"}, {hint("n1", "wss://node.example:443/x", 7)}, "", {}, {}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].Addr, "node.example:443");
  EXPECT_EQ(ranked[0].NodeID, "n1");
  EXPECT_EQ(ranked[0].Priority, 7);

  // A later hint with a node id replaces an earlier one without, keeping its place.
  ranked = rankNodes({{}, {hint("", "a:1"), hint("b", "b:1"), hint("a2", "A:1"), hint("a3", "a:1")}, "", {}, {}});
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].NodeID, "a2");
  EXPECT_EQ(ranked[0].order, 0);
  EXPECT_EQ(ranked[1].NodeID, "b");
  // Failure and round trip are found by the lower-cased address.
  ranked = rankNodes({{"Seed:443"}, {}, "", {{"seed:443", 5ms}}, {}});
  EXPECT_EQ(ranked[0].RTT, 5ms);
}

}  // namespace
}  // namespace agent::nodes
