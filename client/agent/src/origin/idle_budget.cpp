#include "origin/idle_budget.hpp"

namespace agent::origin {

idleBudget::idleBudget(std::size_t maxTotal, std::size_t maxPerOrigin)
    : maxTotal_(maxTotal), maxPerOrigin_(maxPerOrigin) {}

idleBudget::verdict idleBudget::reserve(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto& n = perOrigin_[origin];
  if (n >= maxPerOrigin_) return verdict::originFull;
  if (total_ >= maxTotal_) {
    if (n == 0) perOrigin_.erase(origin);
    return verdict::allFull;
  }
  ++n;
  ++total_;
  return verdict::kept;
}

void idleBudget::release(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = perOrigin_.find(origin);
  // A release without its reserve would be a pool's own fault; it must not
  // wrap the counts around.
  if (it == perOrigin_.end()) return;
  if (--it->second == 0) perOrigin_.erase(it);
  if (total_ > 0) --total_;
}

}  // namespace agent::origin
