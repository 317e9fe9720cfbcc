#pragma once
// A fixed-size queue between tasks that drops and counts when full, so a slow
// consumer can never make a producer wait or memory grow.
//
// Thread-safe. An Asio coroutine waits for items with awaitPop
// (context_asio.hpp); other code polls with tryPop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/waiters.hpp"

namespace base {

template <class T>
class BoundedQueue {
 public:
  using value_type = T;

  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full (the item is dropped and counted) or closed.
  bool tryPush(T item) {
    std::vector<detail::Waiters::Wake> wakes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(item));
      wakes = waiters_.snapshot();
    }
    detail::Waiters::notify(wakes);
    return true;
  }

  // Items pushed before close are still handed out.
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Further pushes fail; waiting consumers wake up.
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

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to pop.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // `wake` is called, without the queue's lock, after every push and on close
  // until it is removed. Register before polling so that no push is missed.
  std::uint64_t addWaiter(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    return waiters_.add(std::move(wake));
  }
  void removeWaiter(std::uint64_t id) {
    std::lock_guard lock(mu_);
    waiters_.remove(id);
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  detail::Waiters waiters_;
};

}  // namespace base
