#include "base/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// What a waiting consumer gets back, run on a thread of its own.
std::future<std::optional<std::vector<int>>> waitFor(BlockingQueue<int>& q, std::atomic<bool>& stop, std::size_t max) {
  return std::async(std::launch::async, [&q, &stop, max] {
    std::vector<int> got;
    auto n = q.waitTake(max, [&] { return stop.load(); }, [&](int v) { got.push_back(v); });
    return n ? std::optional(got) : std::nullopt;
  });
}

TEST(BlockingQueue, DropsTheNewestWhenFullAndHandsOutInOrder) {
  BlockingQueue<int> q(3);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += q.tryPush(i);
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(q.dropped(), 2u);
  std::atomic<bool> stop{false};
  EXPECT_EQ(waitFor(q, stop, 2).get(), (std::vector<int>{0, 1}));
  std::vector<int> rest;
  EXPECT_EQ(q.popInto(rest, 8), 1u);
  EXPECT_EQ(rest, (std::vector<int>{2}));
}

TEST(BlockingQueue, AWaiterWakesForAnItemAStopOrAClose) {
  struct Case {
    const char* name;
    std::function<void(BlockingQueue<int>&, std::atomic<bool>&)> act;
    std::optional<std::vector<int>> want;
  } cases[] = {
      {"item", [](auto& q, auto&) { q.tryPush(7); }, std::vector<int>{7}},
      {"stop", [](auto& q, auto& stop) { stop = true; q.wake(); }, std::nullopt},
      {"close", [](auto& q, auto&) { q.close(); }, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<int> q(4);
    std::atomic<bool> stop{false};
    auto waiter = waitFor(q, stop, 4);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    c.act(q, stop);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), c.want);
  }
}

TEST(BlockingQueue, ClosedOrStoppedHandsOutNothingAndRefusesPushes) {
  BlockingQueue<int> q(4);
  q.tryPush(1);
  std::atomic<bool> stop{true};
  EXPECT_EQ(waitFor(q, stop, 4).get(), std::nullopt);
  stop = false;
  q.close();
  EXPECT_FALSE(q.tryPush(2));
  EXPECT_EQ(waitFor(q, stop, 4).get(), std::nullopt);
  EXPECT_EQ(q.dropped(), 0u);
}

}  // namespace
}  // namespace base
