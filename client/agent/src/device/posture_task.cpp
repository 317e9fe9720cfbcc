#include "device/posture_task.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/context_asio.hpp"
#include "device/posture_collect.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// the coroutines are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::device {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using clock = std::chrono::steady_clock;

namespace {

struct lastSent {
  protocol::PostureReport report;
  clock::time_point at;
};

asio::awaitable<void> sendOnce(const base::Context& ctx, const postureTask& task, std::optional<lastSent>& last,
                               bool forced) {
  protocol::PostureReport report = co_await collectPosture(ctx, task.env);
  if (!forced && last && report.sameFacts(last->report) && clock::now() - last->at < task.resend) co_return;
  if (task.devCert) report.Attest = task.devCert->attest(task.challenge, report);
  auto sent = co_await task.sender->sendControl(ctx, report, protocol::TypePostureReport);
  if (!sent) co_return;
  last = lastSent{std::move(report), clock::now()};
}

}  // namespace

asio::awaitable<void> runPosture(base::Context ctx, postureTask task) {
  std::optional<lastSent> last;
  co_await sendOnce(ctx, task, last, false);
  // A ticker started after the first send: ticks keep their rhythm and a
  // tick missed during a slow send is not made up.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto every = std::max<base::Duration>(task.every, std::chrono::milliseconds(1));
  auto next = clock::now() + every;
  while (!ctx.done()) {
    timer.expires_at(next);
    auto woke = co_await (base::awaitTake(ctx, *task.kick) || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;
      co_await sendOnce(ctx, task, last, true);
      continue;
    }
    const auto now = clock::now();
    while (next <= now) next += every;
    co_await sendOnce(ctx, task, last, false);
  }
}

}  // namespace agent::device
