#include "flow/once_signal.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/context_asio.hpp"

namespace agent {

boost::asio::awaitable<void> waitEither(base::Context a, base::Context b) {
  if (a.done() || b.done()) co_return;
  base::AsyncWakeup wake(co_await boost::asio::this_coro::executor);
  const auto notify = wake.notifier();
  const auto onA = a.onCancel(notify);
  const auto onB = b.onCancel(notify);
  co_await wake.wait();
}

}  // namespace agent
