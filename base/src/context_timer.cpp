#include <thread>
#include <vector>

#include "context_node.hpp"

namespace base::detail {

DeadlineTimer& DeadlineTimer::instance() {
  static DeadlineTimer* timer = new DeadlineTimer();
  return *timer;
}

DeadlineKey DeadlineTimer::add(Context::Clock::time_point at, std::weak_ptr<ContextNode> node) {
  std::lock_guard lock(mu_);
  if (!started_) {
    std::thread([this] { run(); }).detach();
    started_ = true;
  }
  const DeadlineKey key{at, ++sequence_};
  entries_.emplace(key, std::move(node));
  // Waking the thread costs two context switches; most deadlines are far
  // and end early, so only one that the thread would otherwise miss wakes it.
  if (at < sleepingUntil_) wake_.notify_one();
  return key;
}

void DeadlineTimer::remove(const DeadlineKey& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::size_t DeadlineTimer::pending() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  std::vector<std::weak_ptr<ContextNode>> due;
  for (;;) {
    if (entries_.empty()) {
      sleepingUntil_ = Context::Clock::time_point::max();
      wake_.wait(lock);
      sleepingUntil_ = Context::Clock::time_point::min();
      continue;
    }
    const auto now = Context::Clock::now();
    // A copy: the entry may be removed while this thread sleeps.
    const auto earliest = entries_.begin()->first.first;
    if (now < earliest) {
      sleepingUntil_ = earliest;
      wake_.wait_until(lock, earliest);
      sleepingUntil_ = Context::Clock::time_point::min();
      continue;
    }
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    // Cancelling runs callbacks and may destroy nodes, which remove their own
    // entries: never with the lock held.
    lock.unlock();
    for (auto& weak : due) {
      if (auto node = weak.lock()) node->cancel(errDeadlineExceeded, errDeadlineExceeded);
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace base::detail
