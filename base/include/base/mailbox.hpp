#pragma once
// A one-slot mailbox: the newest item wins. For signals where only the latest
// state matters (a wake-up of the reconnect loop, the latest settings), so a
// producer never waits and nothing piles up.
//
// Thread-safe. An Asio coroutine waits with awaitTake (context_asio.hpp).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/waiters.hpp"

namespace base {

template <class T>
class Mailbox {
 public:
  using value_type = T;

  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Replaces an item not yet taken. False when the mailbox is closed.
  bool put(T item) {
    std::vector<detail::Waiters::Wake> wakes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      slot_ = std::move(item);
      wakes = waiters_.snapshot();
    }
    detail::Waiters::notify(wakes);
    return true;
  }

  // Returns the item and empties the slot.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(slot_, std::nullopt);
  }

  bool full() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

  // Further puts fail; an item already there can still be taken.
  void close() {
    std::vector<detail::Waiters::Wake> wakes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      wakes = waiters_.snapshot();
    }
    detail::Waiters::notify(wakes);
  }
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && !slot_;
  }

  // Same contract as BoundedQueue::addWaiter.
  std::uint64_t addWaiter(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    return waiters_.add(std::move(wake));
  }
  void removeWaiter(std::uint64_t id) {
    std::lock_guard lock(mu_);
    waiters_.remove(id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> slot_;
  bool closed_ = false;
  detail::Waiters waiters_;
};

}  // namespace base
