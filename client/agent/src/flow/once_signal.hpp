#pragma once
// A signal that fires once and wakes every coroutine waiting for it, also
// those that start waiting later.
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"

namespace agent {

class onceSignal {
 public:
  onceSignal() : cc_(base::withCancel(base::Context::background())) {}

  // Any thread; firing again does nothing.
  void fire() const { cc_.cancel(); }
  bool fired() const noexcept { return cc_.ctx.done(); }
  // Ends when the signal fires, so it can be waited on like any context.
  const base::Context& context() const noexcept { return cc_.ctx; }

 private:
  base::CancelableContext cc_;
};

// Resumes once either context has ended (at once when one already has).
boost::asio::awaitable<void> waitEither(base::Context a, base::Context b);

}  // namespace agent
