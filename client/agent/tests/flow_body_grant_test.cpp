#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "flow/body_grant.hpp"
#include "flow/session_flow.hpp"
#include "flow_test_util.hpp"

namespace {

using namespace flowtest;
using agent::bodyGrant;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

struct Sent {
  std::uint64_t id;
  std::int64_t amount;
  bool operator==(const Sent&) const = default;
};

struct BodyGrantTest : ::testing::Test {
  std::vector<Sent> sent;
  bodyGrant grant{42, [this](std::uint64_t id, std::int64_t amount) { sent.push_back({id, amount}); }};
};

TEST_F(BodyGrantTest, GrantsInWholeMebibytesAsTheBodyIsWritten) {
  for (int frame = 1; frame <= 300; ++frame) {
    grant.received(4 * KiB);
    grant.written(4 * KiB);
    const std::size_t expected = frame >= 256 ? 2 : frame >= 128 ? 1 : 0;
    ASSERT_EQ(sent.size(), expected) << "after frame " << frame;
  }
  EXPECT_EQ(sent, (std::vector<Sent>{{42, MiB}, {42, MiB}}));
  // The last 44 frames (360,448 bytes of cost) stay below the threshold, even after kill.
  grant.kill();
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(BodyGrantTest, ReceivedAloneGrantsNothing) {
  for (int i = 0; i < 1000; ++i) grant.received(4 * KiB);
  EXPECT_TRUE(sent.empty());
}

TEST_F(BodyGrantTest, AfterKillEveryFramesCostReturnsOnceAMebibyteGathered) {
  for (int i = 0; i < 100; ++i) grant.received(4 * KiB);
  grant.kill();
  EXPECT_TRUE(sent.empty());  // 100 x 8 KiB: below 1 MiB
  for (int i = 0; i < 27; ++i) grant.received(4 * KiB);
  EXPECT_TRUE(sent.empty());
  grant.received(4 * KiB);  // the 128th frame
  EXPECT_EQ(sent, (std::vector<Sent>{{42, MiB}}));
  // Writes no longer count once the body is dead.
  for (int i = 0; i < 200; ++i) grant.written(4 * KiB);
  EXPECT_EQ(sent.size(), 1u);
  for (int i = 0; i < 128; ++i) grant.received(4 * KiB);
  EXPECT_EQ(sent, (std::vector<Sent>{{42, MiB}, {42, MiB}}));
}

TEST_F(BodyGrantTest, KillGrantsWhatWasReceivedWhenItReachesTheThreshold) {
  for (int i = 0; i < 200; ++i) grant.received(4 * KiB);
  for (int i = 0; i < 10; ++i) grant.written(4 * KiB);
  grant.kill();
  EXPECT_EQ(sent, (std::vector<Sent>{{42, 200 * 8 * KiB}}));
}

TEST_F(BodyGrantTest, HugeSizesSaturate) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  grant.received(max);
  grant.received(max);
  grant.kill();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].amount, max);
}

// The session's grants leave in tasks of their own, so the read loop that
// calls received() never waits for the link.
TEST(SessionBodyGrant, SendsEachGrantInATaskOfItsOwn) {
  asio::io_context io;
  std::vector<Sent> sent;
  agent::sessionFlow flow(io.get_executor(),
                          [&](std::uint64_t id, std::int64_t increment) -> asio::awaitable<base::Result<void>> {
                            sent.push_back({id, increment});
                            co_return base::fail("sunucu baglantisi kapandi");  // ignored
                          });
  auto grant = flow.newBodyGrant(77);
  for (int i = 0; i < 128; ++i) {
    grant->received(4 * KiB);
    grant->written(4 * KiB);
  }
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(pumpUntil(io, [&] { return !sent.empty(); }));
  EXPECT_EQ(sent, (std::vector<Sent>{{77, MiB}}));
}

}  // namespace
