#pragma once
// Items crossing from producers that must never wait to a consumer thread
// that blocks for them: a fixed number of them, the newest dropped and
// counted when full.
//
// For consumers that are plain threads (a TUN device's reader, a WireGuard
// device's receive thread). A coroutine waits on a BoundedQueue (queue.hpp)
// instead.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

template <class T>
class BlockingQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // False when full (dropped and counted) or closed.
  bool tryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  // Up to `max` items without waiting.
  std::size_t popInto(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return n;
  }

  // Waits until an item is there, the queue is closed or `stop()` is true;
  // then hands up to `max` items, oldest first, to `take` (under the lock:
  // it must be short) and says how many. Nothing once closed or stopped.
  // `stop` is asked under the lock; whoever makes it true calls wake().
  template <class Stop, class Take>
  std::optional<std::size_t> waitTake(std::size_t max, Stop stop, Take take) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || stop() || !items_.empty(); });
    if (closed_ || stop()) return std::nullopt;
    std::size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      take(items_.front());
      items_.pop_front();
    }
    return n;
  }

  // Makes every waiter look at its stop condition again. Taking the lock
  // first means a waiter that found it false is already asleep and sees this.
  void wake() {
    { std::lock_guard lock(mu_); }
    ready_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;      // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  std::uint64_t dropped_ = 0;  // guarded by mu_
};

}  // namespace base
