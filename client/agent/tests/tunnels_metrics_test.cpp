// Per-tunnel counters and latency percentiles, the tunnel list of the local
// status view, and the report of dropped UDP datagrams.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context_asio.hpp"
#include "io_test_util.hpp"
#include "tunnels/tunnel_infos.hpp"
#include "tunnels/tunnel_metrics.hpp"
#include "tunnels/udp_stats.hpp"

namespace agent::tunnels {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

base::Duration ms(double v) { return base::Duration(static_cast<std::int64_t>(v * 1e6)); }

TEST(TunnelMetrics, PercentilesFollowTheNearestRank) {
  const struct {
    std::vector<double> lat;
    double p50, p95;
  } cases[] = {
      {{12.5}, 12.5, 12.5},
      {{4, 1, 3, 2}, 2, 4},  // n = 4: i50 = 1, i95 = 3, on the sorted list
      {{1, 2}, 1, 2},
      {{0.25, 0.75, 0.5}, 0.5, 0.75},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200}, 100, 190},
  };
  for (const auto& c : cases) {
    tunnelMetrics m;
    for (double v : c.lat) m.observe("t", ms(v));
    const auto s = m.snapshot("t");
    EXPECT_DOUBLE_EQ(s.p50, c.p50) << c.lat.size() << " samples";
    EXPECT_DOUBLE_EQ(s.p95, c.p95) << c.lat.size() << " samples";
  }
}

TEST(TunnelMetrics, OnlyTheLast512LatenciesCount) {
  tunnelMetrics m;
  // 600 observations: 1..600 ms. The ring keeps 89..600.
  for (int i = 1; i <= 600; ++i) m.observe("t", ms(i));
  const auto s = m.snapshot("t");
  // n = 512: i50 = 255 -> 89 + 255, i95 = 485 -> 89 + 485.
  EXPECT_DOUBLE_EQ(s.p50, 344);
  EXPECT_DOUBLE_EQ(s.p95, 574);

  // Nanoseconds keep their fraction of a millisecond.
  tunnelMetrics frac;
  frac.observe("t", std::chrono::nanoseconds(1'500'001));
  EXPECT_DOUBLE_EQ(frac.snapshot("t").p50, 1.500001);
}

TEST(TunnelMetrics, CountersAndNoOps) {
  tunnelMetrics m;
  m.request("a");
  m.request("a");
  m.addIn("a", 100);
  m.addIn("a", 0);
  m.addIn("a", -5);
  m.addOut("a", 7);
  m.addError("a");
  auto s = m.snapshot("a");
  EXPECT_EQ(s.requests, 2);
  EXPECT_EQ(s.bytesIn, 100);
  EXPECT_EQ(s.bytesOut, 7);
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(s.p50, 0);
  EXPECT_EQ(s.p95, 0);

  m.addIn("a", std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.snapshot("a").bytesIn, std::numeric_limits<std::int64_t>::max()) << "a counter saturates";

  // Nothing below creates an entry or counts anything.
  m.addIn("b", 0);
  m.addOut("b", -1);
  m.request("");
  m.addIn("", 5);
  m.addError("");
  m.observe("", 5ms);
  for (const auto* id : {"b", ""}) {
    const auto z = m.snapshot(id);
    EXPECT_EQ(z.requests + z.bytesIn + z.bytesOut + z.errors, 0) << id;
    EXPECT_EQ(z.p50, 0) << id;
  }
}

TEST(TunnelInfos, ProtocolsOfTargets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://app.local:8443", "https"},
      {"HTTPS://App", "https"},
      {"  http://127.0.0.1:3000 ", "http"},
      {"tcp://127.0.0.1:22", "tcp"},
      {"UDP://127.0.0.1:53", "udp"},
      {"subnet:10.0.0.0/24", "subnet"},
      {"qapp://app-1/web", "qapp"},
      {"127.0.0.1:5432", "tcp"},
      {"", "tcp"},
      {"ws://x", "tcp"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(tunnelProtocol(target), want) << target;
}

TEST(TunnelInfos, OneRecordPerSpecWithItsCounters) {
  tunnelMetrics m;
  m.request("t1");
  m.addIn("t1", 10);
  m.addOut("t1", 20);
  m.addError("t1");
  m.observe("t1", 3ms);
  const std::vector<protocol::TunnelSpec> specs = {
      {"t2", {}, "qapp://shop/web"},
      {"t1", {"a.example", "b.example"}, "http://127.0.0.1:3000"},
  };
  const auto infos = tunnelInfos(specs, m);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], (localctl::TunnelInfo{"t2", "", "", "qapp://shop/web", "qapp", 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(infos[1],
            (localctl::TunnelInfo{"t1", "a.example", "https://a.example", "http://127.0.0.1:3000", "http", 1, 10, 20, 1,
                                  3, 3}));
}

// ---- dropped UDP datagrams ----

// A send path that records what it was given and fails while `failing` is set.
class recordingSink : public session::fileSink {
 public:
  asio::awaitable<base::Result<void>> sendBinary(base::Context, base::Bytes) override {
    co_return base::fail("unexpected binary");
  }
  asio::awaitable<base::Result<void>> sendEncoded(base::Context, std::string encoded, std::string_view type) override {
    ++attempts;
    if (failing) co_return base::fail("sunucu baglantisi kapandi");
    sent.push_back({std::string(type), std::move(encoded)});
    co_return base::Result<void>();
  }
  bool failing = false;
  int attempts = 0;
  std::vector<std::pair<std::string, std::string>> sent;
};

class UDPStats : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return iotest::runToEnd(io, std::move(op));
  }
  void flush() { run(flushUDPAgentStats(base::Context::background(), sink, drops)); }

  asio::io_context io;
  recordingSink sink;
  udpDropCounter drops;
};

TEST_F(UDPStats, TakeHandsOverTheWholeMapOnce) {
  EXPECT_FALSE(drops.take());
  drops.add("u1", 2);
  drops.add("u1", 1);
  drops.add("u2", 1);
  drops.add("", 4);
  drops.add("u3", 0);
  drops.add("u3", -2);
  auto first = drops.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::map<std::string, std::int64_t>{{"u1", 3}, {"u2", 1}}));
  EXPECT_FALSE(drops.take());
}

TEST_F(UDPStats, NothingIsSentWithoutDrops) {
  flush();
  EXPECT_EQ(sink.attempts, 0);
}

TEST_F(UDPStats, AFailedReportIsAddedToTheNextOne) {
  drops.add("u1", 3);
  drops.add("u2", 1);
  sink.failing = true;
  flush();
  EXPECT_EQ(sink.attempts, 1);
  EXPECT_TRUE(sink.sent.empty());

  drops.add("u1", 2);  // newer drops while the link was failing
  sink.failing = false;
  flush();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].first, "udp_agent_stats");
  EXPECT_EQ(sink.sent[0].second, R"({"type":"udp_agent_stats","dropped":{"u1":5,"u2":1}})");

  // Reported counts are gone.
  flush();
  EXPECT_EQ(sink.sent.size(), 1u);
}

TEST_F(UDPStats, TheLoopReportsEachIntervalAndStopsWithItsContext) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  drops.add("u1", 1);
  auto done = asio::co_spawn(io, runUDPAgentStats(ctx, sink, drops, 20ms), asio::use_future);
  // Drive the loop until the first report went out, add more, await the second.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink.sent.empty() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  ASSERT_EQ(sink.sent.size(), 1u);
  drops.add("u2", 4);
  while (sink.sent.size() < 2 && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[1].second, R"({"type":"udp_agent_stats","dropped":{"u2":4}})");
  // Idle ticks send nothing.
  io.run_for(80ms);
  EXPECT_EQ(sink.attempts, 2);

  cancel();
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  done.get();

  // Drops counted when the loop ends are not reported on the way out. A
  // loop whose first tick is far away shows it without racing a tick.
  auto [ctx2, cancel2] = base::withCancel(base::Context::background());
  auto done2 = asio::co_spawn(io, runUDPAgentStats(ctx2, sink, drops, 1h), asio::use_future);
  // The loop ran out of work when the first task ended.
  io.restart();
  io.run_for(5ms);
  drops.add("u3", 1);
  cancel2();
  const auto deadline2 = std::chrono::steady_clock::now() + 5s;
  while (done2.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline2) {
    io.restart();
    io.run_for(5ms);
  }
  ASSERT_EQ(done2.wait_for(0s), std::future_status::ready);
  done2.get();
  EXPECT_EQ(sink.attempts, 2) << "no final report at the end";
}

}  // namespace
}  // namespace agent::tunnels
