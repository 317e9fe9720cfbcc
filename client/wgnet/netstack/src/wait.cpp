#include "wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace netstack::detail {

namespace asio = boost::asio;

struct Waiter::State {
  explicit State(asio::any_io_executor e) : timer(std::move(e)) {}
  std::mutex mu;
  asio::steady_timer timer;  // touched on its executor only
  bool alive = true;         // guarded by mu
  bool notified = false;     // read and written on the executor only
};

Waiter::Waiter(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

Waiter::~Waiter() {
  std::lock_guard lock(state_->mu);
  state_->alive = false;
}

std::function<void()> Waiter::notifier() const {
  return [state = state_] {
    std::lock_guard lock(state->mu);
    if (!state->alive) return;
    asio::post(state->timer.get_executor(), [state] {
      state->notified = true;
      state->timer.cancel();
    });
  };
}

asio::awaitable<bool> Waiter::wait(std::optional<TimePoint> until) {
  auto state = state_;
  if (state->notified) co_return true;
  state->timer.expires_at(until ? *until : TimePoint::max());
  auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->notified) co_return true;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return false;
}

void Waiter::reset() { state_->notified = false; }

}  // namespace netstack::detail
