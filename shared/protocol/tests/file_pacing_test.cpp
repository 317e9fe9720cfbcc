// The credit window of a download, the acknowledgement step of an upload and
// the download's rate limit, on a fake clock where time matters.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "protocol/file_credit.hpp"
#include "protocol/file_rate.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t piece = 32768;

// Starts `op` on `io` and records its result once it finishes.
template <class Op>
std::shared_ptr<std::optional<base::Result<void>>> start(asio::io_context& io, Op op) {
  auto out = std::make_shared<std::optional<base::Result<void>>>();
  asio::co_spawn(
      io, [op = std::move(op), out]() mutable -> asio::awaitable<void> { *out = co_await op(); }, asio::detached);
  return out;
}

TEST(FileCredit, ReserveWaitsAtAFullWindowUntilAnAck) {
  asio::io_context io;
  auto credit = protocol::NewFileCredit(MiB);
  for (int i = 0; i < 32; ++i) {
    auto r = start(io, [credit] { return credit->Reserve(base::Context::background(), piece); });
    io.run();
    io.restart();
    ASSERT_TRUE(*r && **r) << i;
  }
  EXPECT_EQ(credit->InFlight(), MiB);

  auto waiting = start(io, [credit] { return credit->Reserve(base::Context::background(), piece); });
  io.poll();
  EXPECT_FALSE(*waiting) << "a full window must hold the next piece back";

  // Refused acknowledgements change nothing and wake nobody for good.
  EXPECT_FALSE(credit->Ack(MiB + 1));
  io.poll();
  EXPECT_FALSE(*waiting);
  EXPECT_TRUE(credit->Ack(piece));
  EXPECT_FALSE(credit->Ack(piece - 1)) << "an acknowledgement never goes backwards";
  io.run();
  ASSERT_TRUE(*waiting && **waiting);
  EXPECT_EQ(credit->InFlight(), MiB);
  EXPECT_TRUE(credit->Ack(piece)) << "the same total again is no step back";
}

TEST(FileCredit, OnePieceAlwaysGoesWhileNothingIsOutstanding) {
  asio::io_context io;
  auto credit = protocol::NewFileCredit(MiB);
  auto r = start(io, [credit] { return credit->Reserve(base::Context::background(), 3 * MiB); });
  io.run();
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ(credit->InFlight(), 3 * MiB);
}

TEST(FileCredit, CancelEndsAWaitAndFailureSticks) {
  asio::io_context io;
  auto credit = protocol::NewFileCredit(piece);
  auto first = start(io, [credit] { return credit->Reserve(base::Context::background(), piece); });
  io.run();
  io.restart();
  ASSERT_TRUE(*first && **first);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto waiting = start(io, [credit, ctx] { return credit->Reserve(ctx, 1); });
  io.poll();
  EXPECT_FALSE(*waiting);
  cancel();
  io.run();
  io.restart();
  ASSERT_TRUE(*waiting);
  ASSERT_FALSE(**waiting);
  EXPECT_TRUE((*waiting)->error().is(base::errCanceled));

  const auto broken = base::Error::named("first");
  credit->Fail(broken);
  credit->Fail(base::Error::named("second"));
  EXPECT_TRUE(credit->Ack(piece));  // even with room, the failure wins
  auto after = start(io, [credit] { return credit->Reserve(base::Context::background(), 1); });
  io.run();
  ASSERT_TRUE(*after);
  ASSERT_FALSE(**after);
  EXPECT_TRUE((*after)->error().is(broken));
}

TEST(FileAcker, AcknowledgesEvery256KiB) {
  protocol::FileAcker acker;
  std::vector<std::int64_t> totals;
  for (int i = 1; i <= 26; ++i) {
    auto due = acker.Consume(piece);
    EXPECT_EQ(due.total, i * piece);
    if (due.ack) totals.push_back(due.total);
  }
  EXPECT_EQ(totals, (std::vector<std::int64_t>{262144, 524288, 786432}));

  // Uneven pieces: due once the step is reached, counted from the last acknowledgement.
  protocol::FileAcker uneven;
  EXPECT_FALSE(uneven.Consume(262143).ack);
  EXPECT_TRUE(uneven.Consume(2).ack);
  EXPECT_FALSE(uneven.Consume(262143).ack);
  EXPECT_TRUE(uneven.Consume(1).ack);
}

// A FileRate on a fake clock whose sleeps advance the clock and are recorded.
struct fakeRate {
  protocol::FileRate rate;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<base::Duration> sleeps;

  explicit fakeRate(double bytesPerSecond) {
    rate = protocol::NewFileRate(bytesPerSecond);
    rate.now = [this] { return now; };
    rate.sleep = [this](base::Context, base::Duration d) -> asio::awaitable<base::Result<void>> {
      sleeps.push_back(d);
      now += d;
      co_return base::Result<void>();
    };
  }
  void wait(asio::io_context& io, std::int64_t n) {
    auto r = start(io, [this, n] { return rate.Wait(base::Context::background(), n); });
    io.run();
    io.restart();
    ASSERT_TRUE(*r && **r);
  }
};

TEST(FileRate, BurstThenDebtAtTwentyFourMiBPerSecond) {
  asio::io_context io;
  fakeRate r(24.0 * MiB);
  for (int i = 0; i < 96; ++i) r.wait(io, piece);  // 3 MiB
  EXPECT_TRUE(r.sleeps.empty()) << "the burst is an eighth of a second's worth";
  r.wait(io, piece);
  ASSERT_EQ(r.sleeps.size(), 1u);
  const double ms = std::chrono::duration<double, std::milli>(r.sleeps[0]).count();
  EXPECT_NEAR(ms, 1.302, 0.001);
}

TEST(FileRate, LongRunRateHoldsAndIdleTimeRefillsOnlyTheBurst) {
  asio::io_context io;
  const double rate = 1e6;
  fakeRate r(rate);
  const auto begin = r.now;
  // Uneven pieces: the carried debt keeps the average, whatever the sizes.
  std::int64_t sent = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t n = 1000 + (i % 7) * 3001;
    r.wait(io, n);
    sent += n;
  }
  const double seconds = std::chrono::duration<double>(r.now - begin).count();
  EXPECT_NEAR((sent - rate / 8) / seconds, rate, rate * 0.001);

  // A long pause gives back no more than the burst.
  r.now += 10s;
  r.sleeps.clear();
  r.wait(io, static_cast<std::int64_t>(rate / 8));
  EXPECT_TRUE(r.sleeps.empty());
  r.wait(io, 1000);
  ASSERT_EQ(r.sleeps.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r.sleeps[0].count()), 1e6, 1);
}

TEST(FileRate, SleepCtxEndsWithTheContext) {
  asio::io_context io;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto r = start(io, [ctx] { return protocol::sleepCtx(ctx, 1h); });
  io.poll();
  EXPECT_FALSE(*r);
  cancel();
  io.run();
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  EXPECT_TRUE((*r)->error().is(base::errCanceled));

  io.restart();
  auto quick = start(io, [] { return protocol::sleepCtx(base::Context::background(), 1ms); });
  io.run();
  ASSERT_TRUE(*quick);
  EXPECT_TRUE(**quick);
}

}  // namespace
