#include "flow/body_grant.hpp"

#include <utility>

#include "base/saturate.hpp"
#include "flow/credit_cost.hpp"

namespace agent {

bodyGrant::bodyGrant(std::uint64_t reqID, sendFn send) : reqID_(reqID), send_(std::move(send)) {}

std::int64_t bodyGrant::takeLocked() {
  if (done_ < grantThreshold) return 0;
  const std::int64_t amount = done_;
  recv_ -= amount;
  done_ = 0;
  return amount;
}

void bodyGrant::send(std::int64_t amount) const {
  if (amount > 0 && send_) send_(reqID_, amount);
}

void bodyGrant::received(std::int64_t n) {
  std::int64_t amount = 0;
  {
    std::lock_guard lock(mu_);
    const std::int64_t cost = frameCost(n);
    recv_ = base::addSat(recv_, cost);
    if (dead_) done_ = base::addSat(done_, cost);
    amount = takeLocked();
  }
  send(amount);
}

void bodyGrant::written(std::int64_t n) {
  std::int64_t amount = 0;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    done_ = base::addSat(done_, frameCost(n));
    amount = takeLocked();
  }
  send(amount);
}

void bodyGrant::kill() {
  std::int64_t amount = 0;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    done_ = recv_;
    amount = takeLocked();
  }
  send(amount);
}

}  // namespace agent
