// The table of tracked flows with a clock that moves only when the test says.
#include "conntrack.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using wgnet::conntrack;
using wgnet::ctKey;
using wgnet::Ip4;

struct TestClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(1h);
  wgnet::PathClock fn() const {
    return [n = now] { return wgnet::ClockReading{base::Time::fromUnix(1'800'000'000), *n}; };
  }
  void advance(base::Duration d) const { *now += d; }
};

const Ip4 kSelf = boost::asio::ip::make_address_v4("10.7.0.1");

ctKey udpFlow(std::uint32_t n) {
  return ctKey{wgnet::kProtoUDP, kSelf, Ip4(0x0A070000 + (n >> 16) + 2), static_cast<std::uint16_t>(n), 53};
}

TEST(Conntrack, TheFlowPastTheLimitEvictsTheLeastRecentlyUsed) {
  TestClock clock;
  conntrack ct(conntrack::kDefaultMax, {}, clock.fn());
  for (std::uint32_t i = 0; i < conntrack::kDefaultMax; ++i) ct.track(udpFlow(i));
  EXPECT_EQ(ct.size(), conntrack::kDefaultMax);
  // The oldest flow answered, so the second oldest is now the one to go.
  EXPECT_TRUE(ct.seen(udpFlow(0)));
  ct.track(udpFlow(conntrack::kDefaultMax));
  EXPECT_EQ(ct.size(), conntrack::kDefaultMax);
  EXPECT_FALSE(ct.seen(udpFlow(1)));
  EXPECT_TRUE(ct.seen(udpFlow(0)));
  EXPECT_TRUE(ct.seen(udpFlow(2)));
  EXPECT_TRUE(ct.seen(udpFlow(conntrack::kDefaultMax)));
}

TEST(Conntrack, AFullTableKeepsTurningOverItsOldestEntries) {
  TestClock clock;
  conntrack ct(64, {}, clock.fn());
  for (std::uint32_t i = 0; i < 64 * 3 + 5; ++i) ct.track(udpFlow(i));
  EXPECT_EQ(ct.size(), 64u);
  for (std::uint32_t i = 0; i < 64 * 2 + 5; ++i) EXPECT_FALSE(ct.seen(udpFlow(i))) << i;
  for (std::uint32_t i = 64 * 2 + 5; i < 64 * 3 + 5; ++i) EXPECT_TRUE(ct.seen(udpFlow(i))) << i;
  // Tracking a live flow again refreshes it rather than adding a second entry.
  ct.track(udpFlow(64 * 3));
  EXPECT_EQ(ct.size(), 64u);
}

TEST(Conntrack, AFlowLivesItsProtocolsIdleTimeAndNoLonger) {
  struct Case {
    std::uint8_t proto;
    base::Duration idle;
  };
  for (const auto& c :
       {Case{wgnet::kProtoTCP, 300s}, Case{wgnet::kProtoUDP, 30s}, Case{wgnet::kProtoICMP, 10s}, Case{47, 10s}}) {
    SCOPED_TRACE(int(c.proto));
    TestClock clock;
    conntrack ct(conntrack::kDefaultMax, {}, clock.fn());
    const ctKey k{c.proto, kSelf, boost::asio::ip::make_address_v4("10.7.0.9"), 40000, 443};
    ct.track(k);
    clock.advance(c.idle);
    EXPECT_TRUE(ct.seen(k));  // at the limit, still live; the reply refreshes it
    clock.advance(c.idle);
    EXPECT_TRUE(ct.seen(k));
    clock.advance(c.idle + 1s);
    EXPECT_FALSE(ct.seen(k));
    EXPECT_EQ(ct.size(), 0u);  // the expired entry is gone
    EXPECT_FALSE(ct.seen(k));
  }
}

TEST(Conntrack, AUDPReplyThirtyOneSecondsLateIsNotOneAndTracksAnew) {
  TestClock clock;
  conntrack ct(conntrack::kDefaultMax, {}, clock.fn());
  ct.track(udpFlow(7));
  ct.track(udpFlow(8));
  clock.advance(31s);
  EXPECT_FALSE(ct.seen(udpFlow(7)));
  EXPECT_EQ(ct.size(), 1u);
  // The removed flow opens again when this node sends once more.
  ct.track(udpFlow(7));
  EXPECT_TRUE(ct.seen(udpFlow(7)));
  EXPECT_EQ(ct.size(), 2u);
}

TEST(Conntrack, TimingsComeFromTheFilterSettings) {
  TestClock clock;
  wgnet::FilterTimings t;
  t.udpIdle = 2s;
  conntrack ct(conntrack::kDefaultMax, t, clock.fn());
  ct.track(udpFlow(1));
  clock.advance(3s);
  EXPECT_FALSE(ct.seen(udpFlow(1)));
}

TEST(Conntrack, KeysDifferInEveryField) {
  TestClock clock;
  conntrack ct(conntrack::kDefaultMax, {}, clock.fn());
  const ctKey base{wgnet::kProtoTCP, kSelf, boost::asio::ip::make_address_v4("10.7.0.9"), 40000, 443};
  ct.track(base);
  auto other = base;
  other.proto = wgnet::kProtoUDP;
  EXPECT_FALSE(ct.seen(other));
  other = base;
  other.remote = boost::asio::ip::make_address_v4("10.7.0.10");
  EXPECT_FALSE(ct.seen(other));
  other = base;
  std::swap(other.lport, other.rport);
  EXPECT_FALSE(ct.seen(other));
  EXPECT_TRUE(ct.seen(base));
}

}  // namespace
