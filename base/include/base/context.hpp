#pragma once
// Cancellation contexts: every long-lived activity watches one and ends when
// it is cancelled.
//
// A Context is a cheap copyable handle to a node in a tree. Cancelling a node
// cancels all of its descendants, once, with the same error and cause; a
// child of a cancelled node is born cancelled. A node holds its parent
// alive, the parent does not hold its children: a child detaches from its
// parent when it is cancelled or when its last handle goes away, so a
// long-lived context that makes a short child per read or write does not grow.
//
// Deadlines fire from one process-wide timer thread, not from an Asio
// executor: contexts are made and cancelled on threads that run no event loop
// (the worker pool, the window's main thread), and a deadline must fire even
// when the loop that made it is busy or already gone.
//
// Cancel callbacks run on the thread that cancels (for a deadline: the timer
// thread) with no lock of this module held; they must be short and must not
// throw. The Asio bridge in context_asio.hpp only posts from them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace base {

// err() of a context cancelled by its cancel function ("context canceled").
extern const Error errCanceled;
// err() of a context whose deadline passed ("context deadline exceeded").
extern const Error errDeadlineExceeded;

namespace detail {
class ContextNode;
}

// A callback registered with Context::onCancel. Destroying or resetting it
// removes the callback; if the callback is running on another thread at that
// moment, the removal waits until it has returned, so the callback's captures
// may be destroyed right after.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      callback_ = std::move(other.callback_);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~CancelRegistration() = default;

  void reset() noexcept {
    callback_.reset();
    owner_.reset();
  }
  // False after reset, and for a registration on a context that can never be cancelled.
  bool active() const noexcept { return callback_ != nullptr; }

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  CancelRegistration(std::shared_ptr<const void> owner, std::unique_ptr<Callback> cb)
      : owner_(std::move(owner)), callback_(std::move(cb)) {}
  // Declared first so that the callback goes before the context it watches.
  std::shared_ptr<const void> owner_;
  std::unique_ptr<Callback> callback_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context background() { return Context(); }

  bool done() const noexcept;
  // Empty until done; then errCanceled or errDeadlineExceeded.
  std::optional<Error> err() const;
  // Empty until done; then the error given to the cancel function, or err().
  std::optional<Error> cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread;
  // at once, on this thread, when it is already cancelled.
  CancelRegistration onCancel(std::function<void()> fn) const;

  // The same cancellation as a standard stop token (for std::jthread-style code).
  std::stop_token stopToken() const;

  // Children attached to this context: made from it, not yet cancelled and
  // still referenced. For diagnostics and tests of detaching.
  std::size_t childCount() const noexcept;

 private:
  friend class CancelFunc;
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

// Cancels the context it was made with (and so all of its descendants).
// Calling it again, or after the context ended otherwise, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // `cause` is what Context::cause() reports; err() stays errCanceled.
  void operator()(Error cause) const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// auto [ctx, cancel] = base::withCancel(parent);
CancelableContext withCancel(const Context& parent);
// Cancelled with errDeadlineExceeded at `deadline` (or earlier through the parent).
CancelableContext withDeadline(const Context& parent, Context::Clock::time_point deadline);
CancelableContext withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
