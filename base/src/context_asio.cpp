#include "base/context_asio.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace base {

namespace asio = boost::asio;

// A timer that never expires serves as the wait primitive: its wait is
// cancellable through the coroutine's slot like any Asio operation, and
// cancelling it is how a notification ends the wait.
struct AsyncWakeup::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool notified = false;
};

AsyncWakeup::AsyncWakeup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

std::function<void()> AsyncWakeup::notifier() const {
  return [state = state_] {
    asio::post(state->timer.get_executor(), [state] {
      state->notified = true;
      state->timer.cancel();
    });
  };
}

asio::awaitable<void> AsyncWakeup::wait() {
  auto state = state_;
  if (state->notified) co_return;
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->notified) throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncWakeup::reset() { state_->notified = false; }

asio::awaitable<void> waitDone(Context ctx) {
  if (ctx.done()) co_return;
  AsyncWakeup wake(co_await asio::this_coro::executor);
  auto registration = ctx.onCancel(wake.notifier());
  co_await wake.wait();
}

struct ContextSignal::State {
  asio::cancellation_signal signal;
  bool open = true;
};

ContextSignal::ContextSignal(const Context& ctx, asio::any_io_executor ex, asio::cancellation_type type)
    : state_(std::make_shared<State>()) {
  registration_ = ctx.onCancel([state = state_, ex, type] {
    asio::post(ex, [state, type] {
      if (state->open) state->signal.emit(type);
    });
  });
}

ContextSignal::~ContextSignal() {
  registration_.reset();
  state_->open = false;
}

asio::cancellation_slot ContextSignal::slot() { return state_->signal.slot(); }

void ContextSignal::emit(asio::cancellation_type type) { state_->signal.emit(type); }

namespace detail {

Error errorFromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return Error(e.code().message());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace detail

}  // namespace base
