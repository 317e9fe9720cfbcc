// The node book with a fake probe and clock: when it measures, what a pick
// returns, what a "hello_ack" teaches it, prev_node, and its cache file.
#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "fixtures/temp_dir.hpp"
#include "io_test_util.hpp"
#include "nodes/node_book.hpp"
#include "nodes/node_cache.hpp"
#include "session/sleep.hpp"

namespace agent::nodes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Probes that take the time the table gives (no entry: an error at once),
// unless their context ends first.
struct fakeProbe {
  std::map<std::string, base::Duration> takes;
  std::mutex mu;
  std::vector<std::string> probed;
  int running = 0, mostAtOnce = 0;

  probeFunc fn() {
    return [this](base::Context ctx, std::string addr) -> asio::awaitable<base::Result<base::Duration>> {
      base::Duration d{};
      bool known = false;
      {
        std::lock_guard lock(mu);
        probed.push_back(addr);
        mostAtOnce = std::max(mostAtOnce, ++running);
        if (auto it = takes.find(addr); it != takes.end()) {
          d = it->second;
          known = true;
        }
      }
      const bool done = known && co_await session::sleepFor(ctx, d);
      std::lock_guard lock(mu);
      --running;
      if (!known) co_return base::fail("dial tcp " + addr + ": connection refused");
      if (!done) co_return base::fail("context deadline exceeded");
      co_return d;
    };
  }
};

struct bookFixture {
  explicit bookFixture(std::vector<std::string> seeds, std::string cachePath = "",
                       base::Logger log = base::Logger::discard()) {
    bookOptions o;
    o.cachePath = std::move(cachePath);
    o.log = std::move(log);
    o.probe = probe.fn();
    o.now = [this] { return now; };
    o.probeRound = 200ms;
    book = std::make_shared<nodeBook>(std::move(o));
    book->setSeeds(seeds);
  }
  std::string pick(const std::string& server) {
    return iotest::runToEnd(io, book->pick(base::Context::background(), server));
  }
  std::vector<std::string> ranked() {
    std::vector<std::string> out;
    for (const auto& c : book->snapshot().candidates) out.push_back(c.Addr);
    return out;
  }

  asio::io_context io;
  fakeProbe probe;
  base::Time now = base::Time::fromUnix(1'700'000'000);
  std::shared_ptr<nodeBook> book;
};

protocol::HelloAck ack(std::vector<protocol::NodeHint> nodes, std::string nodeID = "", std::string assigned = "") {
  protocol::HelloAck a;
  a.Type = "hello_ack";
  a.Nodes = std::move(nodes);
  a.NodeID = std::move(nodeID);
  a.AssignedNode = std::move(assigned);
  return a;
}

protocol::NodeHint hint(std::string id, std::string addr, bool healthy = true) {
  return protocol::NodeHint{std::move(id), std::move(addr), "", 0, healthy};
}

TEST(NodeBook, ASingleSeedIsDialledWithoutProbing) {
  bookFixture f({" seed:443 ", "SEED:443", ""});
  EXPECT_EQ(f.pick("seed:443"), "seed:443");
  EXPECT_TRUE(f.probe.probed.empty());
  EXPECT_THAT(f.ranked(), ElementsAre("seed:443"));
}

TEST(NodeBook, AnOpenChoiceProbesInParallelAndTakesTheFastest) {
  bookFixture f({"seed:443", "b:443"});
  f.probe.takes = {{"seed:443", 60ms}, {"b:443", 20ms}};
  // Both probes were running at once: the pick waits for the round, not for each in turn.
  EXPECT_EQ(f.pick("seed:443"), "b:443");
  EXPECT_EQ(f.probe.mostAtOnce, 2);
  // Round trips count for two minutes: no probe until they age out.
  f.probe.probed.clear();
  f.now = f.now.add(119s);
  EXPECT_EQ(f.pick("seed:443"), "b:443");
  EXPECT_TRUE(f.probe.probed.empty());
  f.now = f.now.add(2s);
  f.pick("seed:443");
  EXPECT_EQ(f.probe.probed.size(), 2u);
}

TEST(NodeBook, WhenTheChoiceIsNotOpenNothingIsProbed) {
  // An assigned, unfailed node first.
  bookFixture assigned({"seed:443"});
  assigned.book->connected("seed:443", ack({hint("a", "a:443"), hint("b", "b:443")}, "", "b"));
  EXPECT_EQ(assigned.pick("seed:443"), "b:443");
  EXPECT_TRUE(assigned.probe.probed.empty());
  // One live candidate.
  bookFixture oneLive({"seed:443", "b:443"});
  oneLive.book->markFail("B:443");
  EXPECT_EQ(oneLive.pick("seed:443"), "seed:443");
  EXPECT_TRUE(oneLive.probe.probed.empty());
}

TEST(NodeBook, ProbesOverTheRoundLimitOrFailingMarkTheirAddress) {
  bookFixture f({"slow:443", "refused:443", "fast:443"});
  f.probe.takes = {{"slow:443", 5s}, {"fast:443", 10ms}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.pick("slow:443"), "fast:443");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the round limit ends a slow probe";
  const auto snap = f.book->snapshot().candidates;
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Addr, "fast:443");
  EXPECT_TRUE(snap[1].Failed);
  EXPECT_TRUE(snap[2].Failed);
}

TEST(NodeBook, AtMostEightProbesPerRound) {
  std::vector<std::string> seeds;
  for (int i = 0; i < 12; ++i) seeds.push_back("s" + std::to_string(i) + ":443");
  bookFixture f(seeds);
  for (const auto& s : seeds) f.probe.takes[s] = 1ms;
  f.pick("s0:443");
  EXPECT_EQ(f.probe.probed.size(), 8u);
  EXPECT_EQ(f.probe.probed.front(), "s0:443");
}

TEST(NodeBook, FailuresMoveThePickAndAgeOut) {
  bookFixture f({"a:443", "b:443", "c:443"});
  f.probe.takes = {{"a:443", 1ms}, {"b:443", 2ms}, {"c:443", 3ms}};
  EXPECT_EQ(f.pick("a:443"), "a:443");
  f.book->markFail("a:443");
  EXPECT_EQ(f.pick("a:443"), "b:443");
  f.now = f.now.add(1s);
  f.book->markFail("b:443");
  f.now = f.now.add(1s);
  f.book->markFail("c:443");
  EXPECT_EQ(f.pick("a:443"), "a:443") << "all failed: the oldest failure is retried";
  f.now = f.now.add(15min);
  f.probe.probed.clear();
  EXPECT_EQ(f.pick("a:443"), "a:443");
  EXPECT_EQ(f.probe.probed.size(), 3u) << "failures of 15 minutes ago no longer count";
}

TEST(NodeBook, HelloAckTeachesHintsAssignmentAndNodeID) {
  bookFixture f({"seed.example:443"});
  // node_id with nodes, no assigned_node: the answering node is assigned.
  f.book->connected("seed.example:443",
                    ack({hint("n1", "wss://seed.example:443/c?x"), hint("n2", "n2.example:443")}, "n1"));
  EXPECT_THAT(f.ranked(), ElementsAre("seed.example:443", "n2.example:443"));
  EXPECT_TRUE(f.book->snapshot().candidates[0].Assigned);
  EXPECT_EQ(f.book->snapshot().current, "seed.example:443");

  // Without nodes: hints and assignment stay; the node id comes from the hint of the address.
  f.book->connected("n2.example:443", ack({}));
  EXPECT_THAT(f.ranked(), ElementsAre("seed.example:443", "n2.example:443"));
  EXPECT_TRUE(f.book->snapshot().candidates[0].Assigned);
  EXPECT_EQ(f.book->prevNodeFor("seed.example:443"), "n2");
  // ...unless it names assigned_node.
  f.book->connected("n2.example:443", ack({}, "", "n2"));
  EXPECT_THAT(f.ranked(), ElementsAre("n2.example:443", "seed.example:443"));

  // Junk is dropped; a list without one usable hint keeps the old ones.
  f.book->connected("n2.example:443", ack({hint("", "x.example:443"), hint("x", "/path"), hint("y", " ")}));
  EXPECT_THAT(f.ranked(), ElementsAre("n2.example:443", "seed.example:443"));
  std::vector<protocol::NodeHint> many;
  for (int i = 0; i < 10000; ++i)
    many.push_back(hint("id" + std::to_string(i), "h" + std::to_string(i) + ".example:1"));
  f.book->connected("n2.example:443", ack(many));
  EXPECT_EQ(f.book->snapshot().candidates.size(), 65u) << "64 hints and the seed";
}

TEST(NodeBook, PrevNodeOnlyWhenMovingToAnotherAddress) {
  bookFixture f({"a.example:443"});
  EXPECT_EQ(f.book->prevNodeFor("a.example:443"), "");
  f.book->connected("a.example:443", ack({hint("na", "a.example:443")}, "na"));
  EXPECT_EQ(f.book->prevNodeFor("A.EXAMPLE:443"), "");
  EXPECT_EQ(f.book->prevNodeFor("b.example:443"), "na");
  // A connection that learnt no node id keeps the last one, with its new address.
  f.book->connected("c.example:443", ack({}));
  EXPECT_EQ(f.book->prevNodeFor("c.example:443"), "");
  EXPECT_EQ(f.book->prevNodeFor("a.example:443"), "na");
}

TEST(NodeBook, ANewServerAddressResetsTheBookAndKeepsTheOtherSeeds) {
  bookFixture f({"a.example:443", "extra.example:443"});
  f.book->connected("a.example:443", ack({hint("na", "n.example:443")}, "na"));
  f.book->markFail("extra.example:443");
  // The same first seed keeps what was learnt.
  f.book->setSeeds({"A.example:443", "other.example:443"});
  EXPECT_THAT(f.ranked(), ElementsAre("n.example:443", "A.example:443", "other.example:443"));
  f.pick("b.example:443");
  EXPECT_THAT(f.ranked(), ElementsAre("b.example:443", "other.example:443"));
  EXPECT_EQ(f.book->snapshot().current, "");
  EXPECT_EQ(f.book->prevNodeFor("x:1"), "");
}

TEST(NodeBook, TheCacheCarriesHintsToTheNextRunOfTheSameSeed) {
  auto dir = fixtures::TempDir::create("node-book");
  ASSERT_TRUE(dir);
  const std::string path = (*dir / "nodes.json").string();
  {
    bookFixture f({"seed.example:443"}, path);
    f.book->connected("seed.example:443", ack({}));
    EXPECT_FALSE(std::filesystem::exists(path)) << "no hints, no file";
    f.book->connected("seed.example:443",
                      ack({hint("n1", "n1.example:443"), hint("n2", "n2.example:443")}, "n1", "n2"));
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  bookFixture next({"seed.example:443"}, path);
  EXPECT_EQ(next.pick("seed.example:443"), "n2.example:443") << "the assigned node first";
  EXPECT_EQ(next.book->prevNodeFor("n2.example:443"), "n1");
  EXPECT_TRUE(next.probe.probed.empty());
  bookFixture other({"other.example:443"}, path);
  EXPECT_THAT(other.ranked(), ElementsAre("other.example:443"));

  // A write that fails is logged at debug level and changes nothing else.
  auto sink = std::make_shared<base::MemorySink>();
  base::LoggerOptions lo;
  lo.sink = sink;
  lo.level = std::make_shared<base::LevelVar>(base::Level::Debug);
  std::filesystem::create_directory(*dir / "blocked");
  bookFixture blocked({"seed.example:443"}, (*dir / "blocked").string(), base::Logger(lo));
  blocked.book->connected("seed.example:443", ack({hint("n1", "n1.example:443")}));
  EXPECT_EQ(sink->linesWith("dugum onbellegi yazilamadi").size(), 1u);
  EXPECT_THAT(blocked.ranked(), ElementsAre("n1.example:443", "seed.example:443"));
}

}  // namespace
}  // namespace agent::nodes
