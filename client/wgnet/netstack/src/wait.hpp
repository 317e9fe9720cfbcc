#pragma once
// How a connection's operations wait: on a change of its state (made by the
// stack thread, by Close or by a new deadline), on its deadline, and on a
// caller's context, all at once.
//
// `Signals` holds the lock of a connection's shared state and wakes every
// waiting operation after a change. `waitUntil` runs `attempt` under that lock
// after each wake-up until it gives an answer.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/scope.hpp"
#include "base/waitable.hpp"
#include "netstack/conn.hpp"

namespace netstack::detail {

class Signals : public base::detail::Waitable {
 public:
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mu_);
    return f();
  }
  // Runs `f` under the lock, then wakes every waiter.
  template <class F>
  void change(F f) {
    update([&] {
      f();
      return true;
    });
  }
  void poke() {
    update([] { return true; });
  }
};

// A deadline that one thread sets while another waits on it.
class Deadline {
 public:
  void set(TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  std::optional<TimePoint> get() const {
    const auto ns = ns_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return TimePoint(TimePoint::duration(ns));
  }
  bool passed() const {
    const auto t = get();
    return t && Clock::now() >= *t;
  }

 private:
  std::atomic<TimePoint::rep> ns_{0};
};

// One coroutine waits, any thread wakes it.
class Waiter {
 public:
  explicit Waiter(boost::asio::any_io_executor ex);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Callable from any thread, also after the Waiter is gone.
  std::function<void()> notifier() const;
  // True once notified since the last reset, false when `until` passed first.
  // Throws operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<bool> wait(std::optional<TimePoint> until);
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until `attempt()` (run under the lock of `*state`) returns an answer.
// Fails with errTimeout() once `deadline` (may be null) passes and with the
// context's error once `ctx` ends. The wait holds the state: a socket dropped
// while its read is suspended may be freed by the stack's thread, and the
// suspended wait still unregisters from it when its frame goes.
template <class T, class State, class Attempt>
boost::asio::awaitable<base::Result<T>> waitUntil(std::shared_ptr<State> state, const Deadline* deadline,
                                                  base::Context ctx, Attempt attempt) {
  Signals& sig = *state;
  Waiter waiter(co_await boost::asio::this_coro::executor);
  const auto notify = waiter.notifier();
  const auto id = sig.addWaiter(notify);
  auto unregister = base::defer([&] { sig.removeWaiter(id); });
  auto onCancel = ctx.onCancel(notify);
  for (;;) {
    waiter.reset();
    if (std::optional<base::Result<T>> answer = sig.locked(attempt)) co_return std::move(*answer);
    if (ctx.done()) co_return base::fail(*ctx.err());
    const auto until = deadline ? deadline->get() : std::nullopt;
    if (until && Clock::now() >= *until) co_return base::fail(errTimeout());
    co_await waiter.wait(until);
  }
}

}  // namespace netstack::detail
