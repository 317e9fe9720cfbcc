#include "event_queue.hpp"

namespace shell {

bool EventQueue::push(QueuedEvent ev) {
  std::lock_guard lock(mu_);
  const bool wasEmpty = events_.empty();
  if (limit_ == 0) {
    ++dropped_;
    return false;
  }
  if (events_.size() >= limit_) {
    events_.pop_front();
    ++dropped_;
  }
  events_.push_back(std::move(ev));
  return wasEmpty;
}

std::vector<QueuedEvent> EventQueue::take(std::size_t max) {
  std::lock_guard lock(mu_);
  std::vector<QueuedEvent> out;
  while (!events_.empty() && out.size() < max) {
    out.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  return out;
}

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace shell
