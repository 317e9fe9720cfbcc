#include "base/context_asio.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

namespace base {

namespace asio = boost::asio;

// A timer that never expires serves as the wait primitive: its wait is
// cancellable through the coroutine's slot like any Asio operation, and
// cancelling it is how a notification ends the wait.
//
// Notifiers may outlive the waiter (and its io_context): they share only this
// state, and reach the timer only while its owner still lives. The owner
// clears `timer` on the executor before the timer goes, under `mu`, so a
// notifier that saw it set has posted before the io_context can be gone.
struct AsyncWakeup::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  std::mutex mu;
  asio::any_io_executor ex;
  asio::steady_timer* timer = nullptr;
  bool notified = false;  // read and written on the executor only
};

AsyncWakeup::AsyncWakeup(asio::any_io_executor ex)
    : state_(std::make_shared<State>(ex)),
      timer_(std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max())) {
  state_->timer = timer_.get();
}

AsyncWakeup::~AsyncWakeup() {
  std::lock_guard lock(state_->mu);
  state_->timer = nullptr;
}

std::function<void()> AsyncWakeup::notifier() const {
  return [state = state_] {
    std::lock_guard lock(state->mu);
    if (state->timer == nullptr) return;
    asio::post(state->ex, [state] {
      std::lock_guard lock(state->mu);
      state->notified = true;
      if (state->timer != nullptr) state->timer->cancel();
    });
  };
}

asio::awaitable<void> AsyncWakeup::wait() {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->notified) co_return;
  }
  co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state->mu);
  if (!state->notified) throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncWakeup::reset() {
  std::lock_guard lock(state_->mu);
  state_->notified = false;
}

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
