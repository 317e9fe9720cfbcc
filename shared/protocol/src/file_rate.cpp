#include "protocol/file_rate.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_asio.hpp"

namespace protocol {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> sleepCtx(base::Context ctx, base::Duration d) {
  if (ctx.done()) co_return base::fail(*ctx.err());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  base::ContextSignal signal(ctx, ex);
  auto [ec] =
      co_await timer.async_wait(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ctx.done()) co_return base::fail(*ctx.err());
  if (ec) co_return base::fail(base::Error(ec.message()));
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> FileRate::Wait(base::Context ctx, std::int64_t n) {
  const double burst = rate / 8;
  const auto t = now();
  if (!last) {
    last = t;
    tokens = burst;
  }
  tokens = std::min(burst, tokens + std::chrono::duration<double>(t - *last).count() * rate);
  last = t;
  tokens -= static_cast<double>(n);
  if (tokens >= 0) co_return base::Result<void>();
  const auto debt = base::Duration(static_cast<std::int64_t>(-tokens / rate * 1e9));
  co_return co_await sleep(std::move(ctx), debt);
}

FileRate NewFileRate(double rate) {
  FileRate r;
  r.rate = rate;
  r.now = [] { return FileRate::Clock::now(); };
  r.sleep = sleepCtx;
  return r;
}

}  // namespace protocol
