#include "screen/capture_retry.hpp"

#include <algorithm>

namespace agent::screen {

captureRetry::outcome captureRetry::Fail(clock::time_point now) {
  if (count_ == 0) first_ = now;
  ++count_;
  if (now - first_ > policy_.giveUp) return {base::Duration::zero(), true};
  base::Duration delay = policy_.first;
  for (std::int64_t i = 1; i < count_ && delay < policy_.max; ++i) delay *= 2;
  return {std::min(delay, policy_.max), false};
}

bool captureRetry::Succeed() {
  const bool hadFailures = count_ > 0;
  count_ = 0;
  return hadFailures;
}

}  // namespace agent::screen
