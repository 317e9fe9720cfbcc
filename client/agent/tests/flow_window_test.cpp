#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "flow/flow_conn.hpp"
#include "flow/session_flow.hpp"
#include "flow/window_table.hpp"
#include "flow_test_util.hpp"

namespace {

using namespace flowtest;
using agent::windowTable;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

struct WindowTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<windowTable> table = std::make_shared<windowTable>();

  auto acquire(base::Context ctx, std::uint64_t id, std::int64_t n) { return spawn(io, table->acquire(ctx, id, n)); }
};

TEST_F(WindowTest, The33rdAcquireOf64KiBWaitsForAGrant) {
  for (int i = 0; i < 32; ++i) {
    auto r = acquire({}, 7, 64 * KiB);
    ASSERT_TRUE(pumpUntil(io, [&] { return r->has_value(); })) << "acquire " << i;
    ASSERT_TRUE(r->value()) << r->value().error().text();
    if (i == 0) {
      EXPECT_EQ(table->remaining(7), 2 * MiB - 64 * KiB);
    }
  }
  EXPECT_EQ(table->remaining(7), 0);

  auto blocked = acquire({}, 7, 64 * KiB);
  pumpFor(io, 20ms);
  EXPECT_FALSE(blocked->has_value());

  // Increments of zero or less change nothing; credit for an id without a window is dropped.
  table->add(7, 0);
  table->add(7, -MiB);
  table->add(8, MiB);
  pumpFor(io, 20ms);
  EXPECT_FALSE(blocked->has_value());
  EXPECT_EQ(table->remaining(7), 0);
  EXPECT_EQ(table->remaining(8), std::nullopt);

  // Credit is never taken in part: 32 KiB does not release a 64 KiB wait.
  table->add(7, 32 * KiB);
  pumpFor(io, 20ms);
  EXPECT_FALSE(blocked->has_value());

  table->add(7, 32 * KiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return blocked->has_value(); }));
  EXPECT_TRUE(blocked->value());
  EXPECT_EQ(table->remaining(7), 0);
}

TEST_F(WindowTest, AWaitEndsWithTheContextsError) {
  auto first = acquire({}, 1, 2 * MiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto blocked = acquire(ctx, 1, 1);
  pumpFor(io, 20ms);
  ASSERT_FALSE(blocked->has_value());
  cancel();
  ASSERT_TRUE(pumpUntil(io, [&] { return blocked->has_value(); }));
  ASSERT_FALSE(blocked->value());
  EXPECT_TRUE(blocked->value().error().is(base::errCanceled));
  // The failed wait took nothing: a later grant is all there.
  table->add(1, 10);
  EXPECT_EQ(table->remaining(1), 10);
}

TEST_F(WindowTest, OneGrantWakesEveryWaiterOfTheId) {
  auto first = acquire({}, 3, 2 * MiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  auto a = acquire({}, 3, 100);
  auto b = acquire({}, 3, 100);
  pumpFor(io, 20ms);
  table->add(3, 200);
  ASSERT_TRUE(pumpUntil(io, [&] { return a->has_value() && b->has_value(); }));
  EXPECT_EQ(table->remaining(3), 0);
}

TEST_F(WindowTest, GrantsSaturateInsteadOfWrapping) {
  auto first = acquire({}, 5, 1);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  table->add(5, max);
  table->add(5, max);
  EXPECT_EQ(table->remaining(5), max);
  auto more = acquire({}, 5, 64 * KiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return more->has_value(); }));
  EXPECT_EQ(table->remaining(5), max - 64 * KiB);
}

TEST_F(WindowTest, ReleaseForgetsTheWindowAndLaterGrantsAreLost) {
  auto first = acquire({}, 9, MiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  table->release(9);
  EXPECT_EQ(table->remaining(9), std::nullopt);
  table->add(9, MiB);
  EXPECT_EQ(table->remaining(9), std::nullopt);
  // A new acquire starts a fresh window.
  auto again = acquire({}, 9, 0);
  ASSERT_TRUE(pumpUntil(io, [&] { return again->has_value(); }));
  EXPECT_EQ(table->remaining(9), 2 * MiB);
}

TEST_F(WindowTest, GrantsFromAnotherThreadWakeTheSender) {
  auto first = acquire({}, 4, 2 * MiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  std::vector<std::shared_ptr<std::optional<base::Result<void>>>> waits;
  for (int i = 0; i < 50; ++i) waits.push_back(acquire({}, 4, 1000));
  std::thread granter([&] {
    for (int i = 0; i < 50; ++i) {
      table->add(4, 1000);
      std::this_thread::sleep_for(100us);
    }
  });
  const bool all = pumpUntil(io, [&] {
    for (const auto& w : waits) {
      if (!w->has_value()) return false;
    }
    return true;
  });
  granter.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(table->remaining(4), 0);
}

// The session's rules on top of the table.
struct SendCreditTest : WindowTest {
  agent::sessionFlow flow{io.get_executor(), nullptr};
  std::shared_ptr<memConn> raw = std::make_shared<memConn>(io);

  auto acquireSend(const std::shared_ptr<agent::localConn>& conn, std::uint64_t id, std::int64_t n) {
    return spawn(io, flow.acquireSend(*conn, id, n));
  }
};

TEST_F(SendCreditTest, CreditConnectionsPayPayloadPlusOverheadOnce) {
  auto fc = agent::newFlowConn(raw, 11, true, false);
  auto r = acquireSend(fc, 11, 32 * KiB);
  ASSERT_TRUE(pumpUntil(io, [&] { return r->has_value(); }));
  EXPECT_EQ(flow.windows()->remaining(11), 2 * MiB - 32 * KiB - 4096);
  flow.releaseSend(*fc, 11);
  EXPECT_EQ(flow.windows()->remaining(11), std::nullopt);
}

TEST_F(SendCreditTest, OtherConnectionsNeverWait) {
  auto noCredit = agent::newFlowConn(raw, 12, false, true);
  for (const std::shared_ptr<agent::localConn>& conn : {std::shared_ptr<agent::localConn>(raw),
                                                        std::shared_ptr<agent::localConn>(noCredit)}) {
    auto r = acquireSend(conn, 12, 64 * MiB);
    ASSERT_TRUE(pumpUntil(io, [&] { return r->has_value(); }));
    EXPECT_TRUE(r->value());
  }
  EXPECT_EQ(flow.windows()->remaining(12), std::nullopt);
}

TEST_F(SendCreditTest, ClosingTheFlowConnEndsItsCreditWait) {
  auto fc = agent::newFlowConn(raw, 13, true, false);
  auto first = acquireSend(fc, 13, 2 * MiB - 4096);
  ASSERT_TRUE(pumpUntil(io, [&] { return first->has_value(); }));
  auto blocked = acquireSend(fc, 13, 1);
  pumpFor(io, 20ms);
  ASSERT_FALSE(blocked->has_value());
  fc->close();
  ASSERT_TRUE(pumpUntil(io, [&] { return blocked->has_value(); }));
  EXPECT_FALSE(blocked->value());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
