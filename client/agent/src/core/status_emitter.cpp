#include "core/status_emitter.hpp"

#include "base/scope.hpp"

namespace agent::core {

void statusEmitter::emit(Status s) {
  std::unique_lock lock(mu_);
  storeAndDeliver(lock, std::move(s));
}

void statusEmitter::update(const std::function<void(Status&)>& change) {
  std::unique_lock lock(mu_);
  Status s = last_;
  change(s);
  storeAndDeliver(lock, std::move(s));
}

Status statusEmitter::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void statusEmitter::storeAndDeliver(std::unique_lock<std::mutex>& lock, Status s) {
  s.Since = base::Time::now();
  last_ = s;
  pending_.push_back(std::move(s));
  if (delivering_) return;
  delivering_ = true;
  // A callback that throws leaves the queue to the next emit.
  auto done = base::defer([&] {
    if (!lock.owns_lock()) lock.lock();
    delivering_ = false;
  });
  while (!pending_.empty()) {
    Status next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    if (onStatus_) onStatus_(next);
    lock.lock();
  }
}

}  // namespace agent::core
