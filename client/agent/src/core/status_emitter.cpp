#include "core/status_emitter.hpp"

namespace agent::core {

void statusEmitter::emit(Status s) {
  std::lock_guard order(orderMu_);
  storeAndDeliver(std::move(s));
}

void statusEmitter::update(const std::function<void(Status&)>& change) {
  std::lock_guard order(orderMu_);
  Status s = last();
  change(s);
  storeAndDeliver(std::move(s));
}

Status statusEmitter::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void statusEmitter::storeAndDeliver(Status s) {
  s.Since = base::Time::now();
  {
    std::lock_guard lock(mu_);
    last_ = s;
  }
  if (onStatus_) onStatus_(s);
}

}  // namespace agent::core
