#include "session/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace agent::session {

namespace asio = boost::asio;

taskGroup::token taskGroup::hold() {
  running_.fetch_add(1);
  return token(nullptr, [self = shared_from_this()](void*) { self->release(); });
}

void taskGroup::release() {
  if (running_.fetch_sub(1) != 1) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = std::move(onIdle_);
  }
  if (wake) wake();
}

asio::awaitable<bool> taskGroup::wait(base::Duration grace) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, grace);
  {
    std::lock_guard lock(mu_);
    // Tasks end on any thread; the timer is touched on its own executor only.
    onIdle_ = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  if (running_.load() != 0) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mu_);
    onIdle_ = nullptr;
  }
  co_return running_.load() == 0;
}

}  // namespace agent::session
