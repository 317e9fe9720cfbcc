#include "base/run_polling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <thread>

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Timers that fire within the spin, then a wait far longer than it, then
// handlers posted from another thread while the loop spins or sleeps: every
// one runs, and the loop returns by itself once no work is left.
TEST(RunPolling, RunsEveryHandlerAndReturnsWhenWorkRunsOut) {
  for (auto spin : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(200us)}) {
    SCOPED_TRACE(spin.count());
    asio::io_context io;
    asio::steady_timer timer(io);
    int fired = 0;
    std::atomic<int> posted = 0;
    std::thread poster;
    std::function<void()> next = [&] {
      ++fired;
      if (fired == 40) {
        // The last wait is long: the loop has stopped spinning and sleeps
        // when the other thread's handlers arrive.
        auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
        poster = std::thread([&io, &posted, guard]() mutable {
          for (int i = 0; i < 100; ++i) {
            asio::post(io, [&posted] { ++posted; });
            if (i % 10 == 0) std::this_thread::sleep_for(3ms);
          }
          asio::post(io, [guard] {});
          guard.reset();
        });
        return;
      }
      timer.expires_after(fired < 30 ? 20us : 2ms);
      timer.async_wait([&](auto) { next(); });
    };
    asio::post(io, next);
    runPolling(io, spin);
    poster.join();
    EXPECT_EQ(fired, 40);
    EXPECT_EQ(posted.load(), 100);
    EXPECT_TRUE(io.stopped());
  }
}

// A loop kept alive by work it may never finish ends on stop(), whether it
// was spinning or asleep at the time.
TEST(RunPolling, StopFromAnotherThreadEndsTheLoop) {
  for (auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
    SCOPED_TRACE(pause.count());
    asio::io_context io;
    auto keep = asio::make_work_guard(io);
    std::atomic<bool> returned = false;
    std::thread loop([&] {
      runPolling(io, 1s);
      returned = true;
    });
    // Work that comes back quickly puts the loop into its spinning mode.
    for (int i = 0; i < 20; ++i) {
      std::atomic<bool> ran = false;
      asio::post(io, [&ran] { ran = true; });
      while (!ran) std::this_thread::yield();
    }
    std::this_thread::sleep_for(pause);
    io.stop();
    loop.join();
    EXPECT_TRUE(returned.load());
  }
}

}  // namespace
}  // namespace base
