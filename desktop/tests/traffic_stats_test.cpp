#include "connection/traffic_stats.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using desktop::TrafficStats;

TEST(TrafficStats, PercentilesComeFromTheSortedRingOfTheLast512) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ms;  // in the order added
    std::int64_t p50, p95;
  };
  std::vector<std::int64_t> six;
  for (int i = 0; i < 600; ++i) six.push_back(i);  // the first 88 fall out of the ring
  std::vector<std::int64_t> descending;
  for (int i = 10; i >= 1; --i) descending.push_back(i * 10);
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"one", {120}, 120, 120},
      {"two: index 0 for both", {300, 100}, 100, 100},
      // n=10: p50 at trunc(4.5)=4, p95 at trunc(8.55)=8, after sorting.
      {"sorted before reading", descending, 50, 90},
      // n=512 over 88..599: index 255 -> 343, index trunc(485.45)=485 -> 573.
      {"ring keeps the last 512", six, 343, 573},
  };
  for (const auto& c : cases) {
    TrafficStats t;
    for (auto ms : c.ms) t.add(200, std::chrono::milliseconds(ms));
    auto [snap, changed] = t.snapshot();
    EXPECT_EQ(snap.P50Ms, c.p50) << c.name;
    EXPECT_EQ(snap.P95Ms, c.p95) << c.name;
    EXPECT_EQ(snap.Requests, static_cast<std::int64_t>(c.ms.size())) << c.name;
    EXPECT_EQ(changed, !c.ms.empty()) << c.name;
  }
}

TEST(TrafficStats, ErrorsAreStatus500AndUpAndDurationsAreTruncated) {
  TrafficStats t;
  t.add(404, 1900us);
  EXPECT_EQ(t.snapshot().first.P50Ms, 1);  // 1.9 ms counts as 1
  t.add(499, 0ms);
  t.add(500, 0ms);
  t.add(503, 0ms);
  auto [snap, changed] = t.snapshot();
  EXPECT_TRUE(changed);
  EXPECT_EQ(snap.Requests, 4);
  EXPECT_EQ(snap.Errors, 2);
}

TEST(TrafficStats, TheChangeMarkIsConsumedAndResetSetsItWithZeros) {
  TrafficStats t;
  t.add(200, 5ms);
  EXPECT_TRUE(t.snapshot().second);
  EXPECT_FALSE(t.snapshot().second);
  t.reset();
  auto [snap, changed] = t.snapshot();
  EXPECT_TRUE(changed);
  EXPECT_EQ(snap, desktop::TrafficSnapshot{});
}

}  // namespace
