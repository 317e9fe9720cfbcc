#pragma once
// Send credit per request or tunnel id, granted by the service with
// "window_update". A sender takes credit before each frame and waits while
// its window holds too little.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "flow/once_signal.hpp"

namespace agent {

// Held by shared_ptr: a waiting acquire keeps the table alive.
class windowTable : public std::enable_shared_from_this<windowTable> {
 public:
  // Credit of a window on its first acquire.
  static constexpr std::int64_t initialWindow = 2 * 1024 * 1024;

  // Takes `n` bytes of credit for `id`, all at once, waiting (asynchronously)
  // for grants while the window holds less; the window is made with
  // initialWindow on the first acquire. Gives ctx's error when ctx ends first.
  // A negative `n` counts as 0.
  boost::asio::awaitable<base::Result<void>> acquire(base::Context ctx, std::uint64_t id, std::int64_t n);

  // Adds granted credit and wakes the id's waiting senders. An `n` of 0 or
  // less is ignored, and so is credit for an id without a window (never
  // acquired or already released). The sum saturates: a window never wraps
  // around to negative however much the service grants.
  void add(std::uint64_t id, std::int64_t n);

  // Forgets the window of a finished response or stream and wakes its waiters.
  void release(std::uint64_t id);

  // Credit left for `id`, empty when it has no window.
  std::optional<std::int64_t> remaining(std::uint64_t id) const;

 private:
  void wake(std::uint64_t id, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::int64_t> remaining_;
  std::unordered_map<std::uint64_t, onceSignal> waiters_;
};

}  // namespace agent
