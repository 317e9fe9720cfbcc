#include "base/context_asio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Runs `body` as a coroutine on `io`, driven by this thread, and fails the
// test if it has not finished within `limit`.
template <class Body>
void runCoroutine(asio::io_context& io, Body body, std::chrono::milliseconds limit = 3s) {
  io.restart();
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "coroutine did not finish in time";
}

template <class Body>
void runCoroutine(Body body, std::chrono::milliseconds limit = 3s) {
  asio::io_context io;
  runCoroutine(io, std::move(body), limit);
}

TEST(ContextAsio, WaitDoneResumesOnTheAwaitingExecutorWhenCancelledElsewhere) {
  auto [ctx, cancel] = withCancel(Context::background());
  const auto ioThread = std::this_thread::get_id();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  runCoroutine([&, ctx = ctx]() -> asio::awaitable<void> {
    co_await waitDone(ctx);
    EXPECT_TRUE(ctx.done());
    EXPECT_EQ(std::this_thread::get_id(), ioThread);
    co_await waitDone(ctx);  // already cancelled: returns at once
  });
  canceller.join();
}

TEST(ContextAsio, WaitDoneLosingARaceLeavesNothingBehind) {
  auto [ctx, cancel] = withCancel(Context::background());
  runCoroutine([&, ctx = ctx]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto winner = co_await (waitDone(ctx) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  });
  cancel();  // no registration of the finished wait may fire into a dead loop
  EXPECT_TRUE(ctx.done());
}

TEST(ContextAsio, CancelAbortsALongTimerWithinMilliseconds) {
  auto [ctx, cancel] = withCancel(Context::background());
  const auto start = Clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  runCoroutine([&, ctx = ctx]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 10s);
    ContextSignal signal(ctx, ex);
    auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
  canceller.join();
  EXPECT_LT(Clock::now() - start, 1s);
}

// A connected loopback pair whose server side never writes.
struct LoopbackPair {
  explicit LoopbackPair(asio::io_context& io) : client(io), server(io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

TEST(ContextAsio, DeadlineAbortsASocketRead) {
  asio::io_context io;
  LoopbackPair pair(io);
  std::optional<Result<std::size_t>> result;
  const auto start = Clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
    char buf[16];
    result = co_await withContext(ctx, pair.client.async_read_some(asio::buffer(buf), asio::use_awaitable));
  }, asio::detached);
  io.run_for(3s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(errDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(ContextAsio, WithContextPassesValuesAndOperationErrors) {
  asio::io_context io;
  LoopbackPair pair(io);
  asio::write(pair.server, asio::buffer("hey", 3));
  auto [ctx, cancel] = withCancel(Context::background());
  runCoroutine(io, [&, ctx = ctx]() -> asio::awaitable<void> {
    char buf[16];
    auto n = co_await withContext(ctx, pair.client.async_read_some(asio::buffer(buf), asio::use_awaitable));
    EXPECT_EQ(n.value_or(0), 3u);

    pair.server.close();
    auto eof = co_await withContext(ctx, pair.client.async_read_some(asio::buffer(buf), asio::use_awaitable));
    EXPECT_FALSE(eof);
    if (!eof) {
      EXPECT_EQ(eof.error().text(), asio::error::make_error_code(asio::error::eof).message());
      EXPECT_FALSE(eof.error().is(errCanceled));
    }

    auto ex = co_await asio::this_coro::executor;
    auto waited = co_await withContext(ctx, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }());
    EXPECT_TRUE(waited);
  });

  cancel(Error("kapandi"));
  runCoroutine(io, [&, ctx = ctx]() -> asio::awaitable<void> {
    char buf[16];
    auto r = co_await withContext(ctx, pair.client.async_read_some(asio::buffer(buf), asio::use_awaitable));
    EXPECT_FALSE(r);
    EXPECT_TRUE(!r && r.error().is(errCanceled));
  });
}

TEST(ContextAsio, WithContextFollowsCancellationOfTheAwaitingCoroutine) {
  asio::io_context io;
  LoopbackPair pair(io);
  runCoroutine(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    char buf[16];
    auto winner = co_await (withContext(Context::background(), pair.client.async_read_some(asio::buffer(buf), asio::use_awaitable)) ||
                            timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  });
}

TEST(ContextAsio, AwaitPopDeliversItemsFromOtherThreadsThenEndsOnClose) {
  BoundedQueue<int> queue(4);
  std::vector<int> got;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      while (!queue.tryPush(i)) std::this_thread::sleep_for(100us);
    }
    queue.close();
  });
  runCoroutine([&]() -> asio::awaitable<void> {
    while (auto item = co_await awaitPop(Context::background(), queue)) got.push_back(*item);
  }, 10s);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ContextAsio, AwaitPopEndsWhenTheContextEnds) {
  BoundedQueue<int> queue(1);
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  runCoroutine([&, ctx = ctx]() -> asio::awaitable<void> {
    auto item = co_await awaitPop(ctx, queue);
    EXPECT_FALSE(item);
    EXPECT_TRUE(ctx.done());
  });
  EXPECT_TRUE(queue.tryPush(1)) << "the waiter left the queue usable";
}

TEST(ContextAsio, AwaitTakeSeesTheNewestItem) {
  Mailbox<int> mailbox;
  mailbox.put(1);
  mailbox.put(2);
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<int> got;
  std::atomic<int> taken{0};
  // The producer waits for each take instead of sleeping, so a slow machine cannot merge the puts.
  std::thread producer([&, cancel = cancel] {
    while (taken.load() < 1) std::this_thread::sleep_for(1ms);
    mailbox.put(3);
    while (taken.load() < 2) std::this_thread::sleep_for(1ms);
    cancel();
  });
  runCoroutine([&, ctx = ctx]() -> asio::awaitable<void> {
    while (auto item = co_await awaitTake(ctx, mailbox)) {
      got.push_back(*item);
      taken.fetch_add(1);
    }
  });
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace base
