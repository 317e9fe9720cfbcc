#pragma once
// Runs an action on an executor when a context ends, while the watch is armed:
// the one way a blocking operation on a connection is ended by a context
// (the action closes the connection, which fails whatever waits on it). It
// works for every kind of connection, whether or not its operations honour
// per-operation cancellation.
//
//   base::DoneWatch watch(ctx, ex, [conn] { conn->close(); });
//   auto n = co_await conn->read(...);
//   watch.disarm();
//   if (watch.fired()) ...  // the context's end closed it
//
// Cancellation comes from any thread; the action runs on `ex`, and only when
// the watch is still armed by then. Use the watch itself on `ex` only.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "base/context.hpp"

namespace base {

class DoneWatch {
 public:
  // Unarmed: does nothing until arm().
  DoneWatch() = default;
  DoneWatch(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> action) {
    arm(ctx, std::move(ex), std::move(action));
  }
  ~DoneWatch() { disarm(); }
  DoneWatch(const DoneWatch&) = delete;
  DoneWatch& operator=(const DoneWatch&) = delete;

  // Replaces whatever the watch was armed with.
  void arm(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> action);
  // After this the action no longer runs; one that already ran stays done.
  void disarm();
  // Whether the context's end ran the action.
  bool fired() const { return state_ && state_->fired; }

 private:
  struct state {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<state> state_;
  CancelRegistration reg_;
};

}  // namespace base
