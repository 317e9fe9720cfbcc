#pragma once
// Asio side of base::Context, BoundedQueue and Mailbox, for C++20 coroutines.
//
//   co_await base::waitDone(ctx);                       // until ctx ends
//   base::ContextSignal sig(ctx, co_await asio::this_coro::executor);
//   co_await sock.async_read_some(buf, asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
//   auto n = co_await base::withContext(ctx, sock.async_read_some(buf, asio::use_awaitable));
//   while (auto item = co_await base::awaitPop(ctx, queue)) { ... }
//
// Cancellation arrives on any thread; everything here posts it to the
// awaiting coroutine's executor and touches Asio objects only there. That
// executor must therefore run one handler at a time (an io_context run by one
// thread, or a strand), and must outlive the contexts and producers that can
// still wake it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mailbox.hpp"
#include "base/queue.hpp"
#include "base/scope.hpp"

namespace base {

// A wake-up that any thread triggers and one coroutine awaits.
class AsyncWakeup {
 public:
  explicit AsyncWakeup(boost::asio::any_io_executor ex);
  ~AsyncWakeup();  // on the executor
  AsyncWakeup(const AsyncWakeup&) = delete;
  AsyncWakeup& operator=(const AsyncWakeup&) = delete;

  // Callable from any thread, any number of times, also after this object is gone.
  std::function<void()> notifier() const;
  // Returns once notified since the last reset (at once when that already
  // happened). Throws boost::system::system_error(operation_aborted) when the
  // awaiting coroutine is cancelled first, like any use_awaitable operation.
  boost::asio::awaitable<void> wait();
  // On the executor: forget notifications seen so far.
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// Resumes, on the awaiting coroutine's executor, once `ctx` is cancelled; at
// once when it already is. Cancelling the awaiting coroutine (for example
// when it loses an `||` race) ends the wait with operation_aborted.
boost::asio::awaitable<void> waitDone(Context ctx);

// Emits an Asio cancellation signal on `ex` when `ctx` is cancelled, so any
// operation bound to slot() aborts. Operations bound to the slot must have
// completed before this object goes (as with any cancellation_signal).
class ContextSignal {
 public:
  ContextSignal(const Context& ctx, boost::asio::any_io_executor ex,
                boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
  ~ContextSignal();
  ContextSignal(const ContextSignal&) = delete;
  ContextSignal& operator=(const ContextSignal&) = delete;

  boost::asio::cancellation_slot slot();
  // On the executor: cancel the bound operation now.
  void emit(boost::asio::cancellation_type type);

 private:
  struct State;
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

namespace detail {

// The error of a failed operation: the text of an Asio or standard exception.
// Anything else is rethrown.
Error errorFromException(std::exception_ptr ep);

template <class T>
boost::asio::awaitable<std::optional<T>> wrapOptional(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <class Source, class Take>
boost::asio::awaitable<std::optional<typename Source::value_type>> awaitItem(Context ctx, Source& source, Take take) {
  AsyncWakeup wake(co_await boost::asio::this_coro::executor);
  const auto notify = wake.notifier();
  // Registered before the first look, so that no push between the look and
  // the wait is missed.
  const auto id = source.addWaiter(notify);
  auto unregister = defer([&] { source.removeWaiter(id); });
  auto onCancel = ctx.onCancel(notify);
  for (;;) {
    wake.reset();
    if (ctx.done()) co_return std::nullopt;
    if (auto item = take(source)) co_return item;
    if (source.drained()) co_return std::nullopt;
    co_await wake.wait();
  }
}

}  // namespace detail

// Runs `op` until it completes or `ctx` ends. A context that ends first
// aborts the operation and gives ctx.err(); an operation that fails gives its
// error (exceptions of Asio and the standard library become Errors). `op` runs
// on the awaiting coroutine's executor; cancelling the awaiting coroutine
// cancels `op` too.
template <class T>
boost::asio::awaitable<Result<T>> withContext(Context ctx, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  if (ctx.done()) co_return fail(*ctx.err());
  auto ex = co_await asio::this_coro::executor;
  ContextSignal signal(ctx, ex);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) outer.assign([&signal](asio::cancellation_type type) { signal.emit(type); });
  auto detach = defer([&] {
    if (outer.is_connected()) outer.clear();
  });
  auto token = asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    auto [ep] = co_await asio::co_spawn(ex, std::move(op), token);
    if (!ep) co_return Result<void>();
    if (ctx.done()) co_return fail(*ctx.err());
    co_return fail(detail::errorFromException(ep));
  } else {
    auto [ep, value] = co_await asio::co_spawn(ex, detail::wrapOptional(std::move(op)), token);
    if (!ep && value) co_return std::move(*value);
    if (ctx.done()) co_return fail(*ctx.err());
    co_return fail(detail::errorFromException(ep));
  }
}

// The next item of `queue`; empty once `ctx` ended or the queue is closed and drained.
template <class T>
boost::asio::awaitable<std::optional<T>> awaitPop(Context ctx, BoundedQueue<T>& queue) {
  return detail::awaitItem(std::move(ctx), queue, [](BoundedQueue<T>& q) { return q.tryPop(); });
}

// The item of `mailbox`; empty once `ctx` ended or the mailbox is closed and empty.
template <class T>
boost::asio::awaitable<std::optional<T>> awaitTake(Context ctx, Mailbox<T>& mailbox) {
  return detail::awaitItem(std::move(ctx), mailbox, [](Mailbox<T>& m) { return m.take(); });
}

}  // namespace base
