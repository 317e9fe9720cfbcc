#include "session/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_asio.hpp"

namespace agent::session {

namespace asio = boost::asio;

asio::awaitable<bool> sleepFor(base::Context ctx, base::Duration d) {
  if (ctx.done()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  base::ContextSignal signal(ctx, ex);
  auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
  co_return !ec && !ctx.done();
}

}  // namespace agent::session
