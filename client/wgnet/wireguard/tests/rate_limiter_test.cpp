#include "rate_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using wireguard::IpAddr;
using wireguard::RateLimiter;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

TEST(RateLimiter, ABurstPerSourceThenTheRefillRate) {
  RateLimiter limit(20, 5);  // one initiation every 50 ms after a burst of 5
  const RateLimiter::Time t0{};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0)) << i;
  EXPECT_FALSE(limit.allow(ip("192.0.2.1"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.2"), t0)) << "another source has its own bucket";
  EXPECT_TRUE(limit.allow(ip("2001:db8::1"), t0));
  EXPECT_FALSE(limit.allow(ip("192.0.2.1"), t0 + 49ms));
  EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0 + 50ms));
  EXPECT_FALSE(limit.allow(ip("192.0.2.1"), t0 + 60ms));
}

TEST(RateLimiter, AFullTableRefusesNewSourcesUntilBucketsRefill) {
  RateLimiter limit(20, 5, 2);
  const RateLimiter::Time t0{};
  EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.2"), t0));
  EXPECT_FALSE(limit.allow(ip("192.0.2.3"), t0)) << "no room, and no bucket is idle yet";
  EXPECT_TRUE(limit.allow(ip("192.0.2.3"), t0 + 1s)) << "refilled buckets are swept to make room";
}

}  // namespace
