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
#include <mutex>
#include <optional>
#include <utility>

#include "base/waitable.hpp"

namespace base {

template <class T>
class BoundedQueue : public detail::Waitable {
 public:
  using value_type = T;

  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is full (the item is dropped and counted) or closed.
  bool tryPush(T item) {
    return update([&] {
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(item));
      return true;
    });
  }

  // Items pushed before close are still handed out.
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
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

 private:
  const std::size_t capacity_;
  std::deque<T> items_;  // guarded by mu_
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace base
