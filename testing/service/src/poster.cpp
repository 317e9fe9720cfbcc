#include "poster.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace service {

void Poster::post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (ioc_ == nullptr) {
    lock.unlock();
    return;  // `fn` goes here, outside the lock: what it holds may post again
  }
  queue_.push_back(std::move(fn));
  scheduleLocked();
}

void Poster::post(std::vector<std::function<void()>> batch) {
  std::unique_lock lock(mu_);
  if (ioc_ == nullptr) {
    lock.unlock();
    return;
  }
  if (queue_.empty()) {
    queue_.swap(batch);
  } else {
    for (auto& fn : batch) queue_.push_back(std::move(fn));
  }
  scheduleLocked();
}

void Poster::scheduleLocked() {
  if (scheduled_) return;
  scheduled_ = true;
  boost::asio::post(*ioc_, [self = shared_from_this()] { self->drain(); });
}

void Poster::drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    if (ioc_ == nullptr) return;
    batch.swap(queue_);
    scheduled_ = false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  for (auto& fn : batch) fn();
}

void Poster::detach() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  ioc_ = nullptr;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  dropped.swap(queue_);
}

void Outbox::post(const std::shared_ptr<Poster>& to, std::function<void()> fn) {
  pending_.emplace_back(to, std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  // Runs after the handlers already queued on this thread.
  boost::asio::post(own_, [self = shared_from_this()] { self->flush(); });
}

void Outbox::flush() {
  scheduled_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  // One handover per receiver, in the order the functions were given.
  std::vector<std::shared_ptr<Poster>> receivers;
  for (const auto& [to, fn] : pending)
    if (std::find(receivers.begin(), receivers.end(), to) == receivers.end()) receivers.push_back(to);
  for (const auto& to : receivers) {
    std::vector<std::function<void()>> batch;
    for (auto& [p, fn] : pending)
      if (p == to) batch.push_back(std::move(fn));
    to->post(std::move(batch));
  }
}

}  // namespace service
