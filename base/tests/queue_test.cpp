#include "base/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/mailbox.hpp"

namespace base {
namespace {

TEST(BoundedQueue, DropsAndCountsWhenFull) {
  BoundedQueue<std::unique_ptr<int>> q(3);
  int accepted = 0;
  for (int i = 0; i < 5; ++i) accepted += q.tryPush(std::make_unique<int>(i));
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(**q.tryPop(), 0);
  EXPECT_TRUE(q.tryPush(std::make_unique<int>(9)));
  EXPECT_EQ(**q.tryPop(), 1);
  EXPECT_EQ(**q.tryPop(), 2);
  EXPECT_EQ(**q.tryPop(), 9);
  EXPECT_FALSE(q.tryPop());
  EXPECT_EQ(q.dropped(), 2u);

  BoundedQueue<int> tiny(0);
  EXPECT_EQ(tiny.capacity(), 1u);
  EXPECT_TRUE(tiny.tryPush(1));
  EXPECT_FALSE(tiny.tryPush(2));
}

TEST(BoundedQueue, CloseRefusesPushesButHandsOutWhatIsLeft) {
  BoundedQueue<int> q(4);
  q.tryPush(1);
  q.tryPush(2);
  q.close();
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.dropped(), 0u) << "a push after close is not an overflow";
  EXPECT_FALSE(q.drained());
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_TRUE(q.drained());
}

TEST(BoundedQueue, WaitersHearPushesAndCloseUntilRemoved) {
  BoundedQueue<int> q(1);
  int onPush = 0;
  int onClose = 0;
  const auto pushWaiter = q.addWaiter([&] { ++onPush; });
  q.tryPush(1);
  q.tryPush(2);  // dropped: nothing new to wake for
  EXPECT_EQ(onPush, 1);
  q.removeWaiter(pushWaiter);
  q.tryPop();
  q.tryPush(3);
  EXPECT_EQ(onPush, 1);

  q.addWaiter([&] { ++onClose; });
  q.close();
  q.close();
  EXPECT_EQ(onClose, 1);
}

TEST(BoundedQueue, ProducersAndConsumerAgreeOnEveryItem) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  BoundedQueue<std::pair<int, int>> q(64);
  std::atomic<int> accepted{0};
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) accepted += q.tryPush({p, i});
      if (--running == 0) q.close();
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  for (;;) {
    auto item = q.tryPop();
    if (!item) {
      if (q.drained()) break;
      std::this_thread::yield();
      continue;
    }
    ++received;
    EXPECT_GT(item->second, last[item->first]) << "items of one producer stay in order";
    last[item->first] = item->second;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, accepted.load());
  EXPECT_EQ(static_cast<std::uint64_t>(received) + q.dropped(), static_cast<std::uint64_t>(kProducers * kEach));
}

TEST(Mailbox, NewestItemWins) {
  Mailbox<std::string> box;
  EXPECT_FALSE(box.take());
  box.put("eski");
  box.put("yeni");
  EXPECT_TRUE(box.full());
  EXPECT_EQ(box.take(), "yeni");
  EXPECT_FALSE(box.take());

  box.put("son");
  box.close();
  EXPECT_FALSE(box.put("gec"));
  EXPECT_FALSE(box.drained());
  EXPECT_EQ(box.take(), "son");
  EXPECT_TRUE(box.drained());
}

TEST(Mailbox, OfferKeepsTheUnreadItem) {
  Mailbox<std::string> box;
  EXPECT_TRUE(box.offer("ilk"));
  EXPECT_FALSE(box.offer("ikinci"));
  EXPECT_EQ(box.take(), "ilk");
  EXPECT_TRUE(box.offer("ucuncu"));
  EXPECT_EQ(box.take(), "ucuncu");
  box.close();
  EXPECT_FALSE(box.offer("gec"));
  EXPECT_FALSE(box.take());
}

TEST(Mailbox, TakerUnderThreadsOnlySeesNewerItemsAndEndsWithTheLast) {
  Mailbox<int> box;
  constexpr int kLast = 100000;
  int woken = 0;
  const auto id = box.addWaiter([&] { ++woken; });
  std::thread producer([&] {
    for (int i = 1; i <= kLast; ++i) box.put(i);
    box.close();
  });
  int seen = 0;
  for (;;) {
    if (auto v = box.take()) {
      EXPECT_GT(*v, seen);
      seen = *v;
    } else if (box.drained()) {
      break;
    }
  }
  producer.join();
  box.removeWaiter(id);
  EXPECT_EQ(seen, kLast);
  EXPECT_EQ(woken, kLast + 1) << "one wake-up per put and one for close";
}

}  // namespace
}  // namespace base
