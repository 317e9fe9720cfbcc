// The replay cache of discovery nonces, on an injected clock.
#include "replay_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = wgnet::replayCache::Clock;

// Far from the clock's zero, so the first check already cleans up.
const Clock::time_point T0 = Clock::time_point{} + 1000h;

wgnet::DiscoNonce nonce(std::uint32_t n) {
  wgnet::DiscoNonce out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

TEST(ReplayCache, APacketSentAgainWithinTwelveMinutesIsRefused) {
  // Each row: a nonce seen at T0, then again at `later` (a check of another
  // nonce at `between`, when given, cleans up in between).
  struct Case {
    const char* name;
    std::chrono::seconds between;  // 0: none
    std::chrono::seconds later;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"at once", 0s, 0s, false},
      {"after exactly 720 s", 0s, 720s, false},
      {"after 721 s, at a clean-up", 0s, 721s, true},
      // Entries go only at a clean-up: within 60 s of the last one an old nonce is still known.
      {"721 s, 60 s after a clean-up", 661s, 721s, false},
      {"721 s, 61 s after a clean-up", 660s, 721s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wgnet::replayCache cache;
    ASSERT_TRUE(cache.check(T0, nonce(1)));
    if (c.between > 0s) {
      ASSERT_TRUE(cache.check(T0 + c.between, nonce(2)));
    }
    EXPECT_EQ(cache.check(T0 + c.later, nonce(1)), c.fresh);
  }
}

TEST(ReplayCache, ATableOverItsLimitIsEmptiedAfterOldEntriesGo) {
  const auto fill = [](wgnet::replayCache& cache, Clock::time_point at, std::uint32_t count) {
    for (std::uint32_t i = 1; i <= count; ++i) ASSERT_TRUE(cache.check(at, nonce(i)));
  };

  // At the limit nothing is cleaned up before the minute is over.
  wgnet::replayCache atLimit;
  fill(atLimit, T0, wgnet::replayCache::kLimit);
  EXPECT_FALSE(atLimit.check(T0 + 1s, nonce(1)));

  // One more, all recent: the table is dropped whole, so every nonce is new again.
  wgnet::replayCache over;
  fill(over, T0, wgnet::replayCache::kLimit + 1);
  EXPECT_TRUE(over.check(T0 + 1s, nonce(1)));
  EXPECT_FALSE(over.check(T0 + 1s, nonce(1)));

  // Over the limit with one entry old enough to go: it goes, the rest stay.
  wgnet::replayCache old;
  const auto oldNonce = nonce(0xffffff);
  ASSERT_TRUE(old.check(T0, oldNonce));
  fill(old, T0 + 700s, wgnet::replayCache::kLimit);  // cleans up at T0+700 s, keeping the old one
  EXPECT_FALSE(old.check(T0 + 730s, nonce(1)));      // 8193 entries: the old one is 730 s old
  EXPECT_TRUE(old.check(T0 + 730s, oldNonce));
}

}  // namespace
