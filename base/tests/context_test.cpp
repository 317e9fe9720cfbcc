#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "context_node.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes; deadline tests never wait for long.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bool ran = false;
  auto reg = bg.onCancel([&] { ran = true; });
  EXPECT_FALSE(reg.active());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bg.stopToken().stop_possible());
}

TEST(Context, CancelReachesEveryDescendantOnceAndNoAncestor) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto [a, cancelA] = withCancel(root);
  auto [b, cancelB] = withCancel(a);
  auto [c, cancelC] = withCancel(root);
  std::atomic<int> calls[4] = {0, 0, 0, 0};
  std::vector<CancelRegistration> regs;
  const Context* all[] = {&root, &a, &b, &c};
  for (int i = 0; i < 4; ++i) regs.push_back(all[i]->onCancel([&calls, i] { ++calls[i]; }));

  const Error why = Error("kapatildi");
  cancelA(why);
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(c.done());
  ASSERT_TRUE(a.done());
  ASSERT_TRUE(b.done());
  EXPECT_TRUE(a.err()->is(errCanceled));
  EXPECT_TRUE(b.err()->is(errCanceled));
  EXPECT_EQ(b.cause()->text(), "kapatildi");
  EXPECT_EQ(root.childCount(), 1u) << "a detached from root when cancelled";

  cancelRoot();
  cancelA();
  cancelB();
  EXPECT_TRUE(c.done());
  EXPECT_TRUE(c.cause()->is(errCanceled));
  EXPECT_EQ(b.cause()->text(), "kapatildi") << "the first cancel wins";
  for (auto& n : calls) EXPECT_EQ(n.load(), 1);
}

TEST(Context, LateRegistrationRunsAtOnceAndResetRegistrationNever) {
  auto [ctx, cancel] = withCancel(Context::background());
  int early = 0;
  auto removed = ctx.onCancel([&] { ++early; });
  removed.reset();
  {
    auto dropped = ctx.onCancel([&] { ++early; });
  }
  cancel();
  EXPECT_EQ(early, 0);

  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  auto late = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, self);
}

TEST(Context, ChildOfCancelledParentIsBornCancelledWithItsCause) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel(Error("erken"));
  auto [child, cancelChild] = withCancel(parent);
  auto [timed, cancelTimed] = withTimeout(parent, 1h);
  for (const Context* c : {&child, &timed}) {
    ASSERT_TRUE(c->done());
    EXPECT_TRUE(c->err()->is(errCanceled));
    EXPECT_EQ(c->cause()->text(), "erken");
  }
  EXPECT_EQ(parent.childCount(), 0u);
}

TEST(Context, RegistrationResetWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto reg = ctx.onCancel([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  started.wait();
  reg.reset();
  EXPECT_TRUE(finished) << "reset returned while the callback still ran";
  canceller.join();
}

TEST(Context, ConcurrentCancelsAndChildrenRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::atomic<int> calls{0};
    auto reg = ctx.onCancel([&] { ++calls; });
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::vector<std::vector<Context>> children(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, cancel = cancel] {
        go.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          children[t].push_back(withCancel(ctx).ctx);
          auto dropped = withTimeout(ctx, 1h);  // goes away while the parent may be cancelling
        }
        if (t % 2 == 0) cancel(Error("neden " + std::to_string(t)));
        for (int i = 0; i < 50; ++i) children[t].push_back(withCancel(ctx).ctx);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
    const std::string cause = ctx.cause()->text();
    for (auto& list : children) {
      for (auto& child : list) {
        ASSERT_TRUE(child.done());
        EXPECT_EQ(child.cause()->text(), cause);
      }
    }
    EXPECT_EQ(ctx.childCount(), 0u);
  }
}

TEST(Context, ShortLivedChildrenDoNotAccumulateInTheirParent) {
  auto [parent, cancel] = withCancel(Context::background());
  auto& timer = detail::DeadlineTimer::instance();
  const std::size_t armed = timer.pending();
  for (int i = 0; i < 100'000; ++i) {
    auto [child, cancelChild] = withTimeout(parent, 1h);
    if (i % 2 == 0) cancelChild();  // the other half are only dropped
  }
  EXPECT_EQ(parent.childCount(), 0u);
  EXPECT_EQ(timer.pending(), armed);

  // Cancelled children that are still held detach as well.
  std::vector<CancelableContext> kept;
  for (int i = 0; i < 1000; ++i) kept.push_back(withCancel(parent));
  EXPECT_EQ(parent.childCount(), 1000u);
  for (auto& k : kept) k.cancel();
  EXPECT_EQ(parent.childCount(), 0u);
}

TEST(Context, TimeoutFiresWithDeadlineExceeded) {
  const auto before = std::chrono::steady_clock::now();
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_GE(*ctx.deadline(), before + 20ms);
  std::atomic<int> calls{0};
  auto reg = ctx.onCancel([&] { ++calls; });
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(eventually([&] { return ctx.done(); }));
  EXPECT_GE(std::chrono::steady_clock::now(), before + 20ms);
  EXPECT_TRUE(ctx.err()->is(errDeadlineExceeded));
  EXPECT_TRUE(ctx.cause()->is(errDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.err()->is(errDeadlineExceeded));
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, EarlierDeadlineArmedLaterStillFiresFirst) {
  auto [slow, cancelSlow] = withTimeout(Context::background(), 10s);
  auto [fast, cancelFast] = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(eventually([&] { return fast.done(); }, 1s)) << "timer thread slept towards the later deadline";
  EXPECT_FALSE(slow.done());
}

TEST(Context, DeadlinesCombineWithTheParent) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 20ms);
  auto [later, cancelLater] = withTimeout(parent, 1h);
  EXPECT_EQ(later.deadline(), parent.deadline()) << "a child never outlives its parent's deadline";
  auto [plain, cancelPlain] = withCancel(parent);
  EXPECT_EQ(plain.deadline(), parent.deadline());
  ASSERT_TRUE(eventually([&] { return later.done() && plain.done(); }));
  EXPECT_TRUE(later.err()->is(errDeadlineExceeded));
  EXPECT_TRUE(plain.err()->is(errDeadlineExceeded));

  auto [past, cancelPast] = withTimeout(Context::background(), -1ms);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(past.err()->is(errDeadlineExceeded));

  auto [forever, cancelForever] = withTimeout(Context::background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.done());
  EXPECT_EQ(forever.deadline(), Context::Clock::time_point::max());
}

TEST(Context, DeadlineOfADroppedAncestorStillFires) {
  Context child = withCancel(withTimeout(Context::background(), 20ms).ctx).ctx;
  ASSERT_TRUE(eventually([&] { return child.done(); }));
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded));

  std::atomic<bool> fired{false};
  auto reg = withTimeout(Context::background(), 20ms).ctx.onCancel([&] { fired = true; });
  EXPECT_TRUE(eventually([&] { return fired.load(); })) << "a registration keeps its context";
}

TEST(Context, StopTokenFollowsTheContext) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::stop_token token = ctx.stopToken();
  bool stopped = false;
  std::stop_callback cb(token, [&] { stopped = true; });
  EXPECT_FALSE(token.stop_requested());
  cancel();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace base
