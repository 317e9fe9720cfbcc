#include "flow/window_table.hpp"

#include <algorithm>

#include "base/saturate.hpp"

namespace agent {

boost::asio::awaitable<base::Result<void>> windowTable::acquire(base::Context ctx, std::uint64_t id,
                                                                 std::int64_t n) {
  const auto self = shared_from_this();
  n = std::max<std::int64_t>(n, 0);
  for (;;) {
    std::optional<onceSignal> signal;
    {
      std::lock_guard lock(mu_);
      const auto it = remaining_.try_emplace(id, initialWindow).first;
      if (it->second >= n) {
        it->second -= n;
        co_return base::Result<void>();
      }
      signal = waiters_.try_emplace(id).first->second;
    }
    if (ctx.done()) co_return base::fail(*ctx.err());
    co_await waitEither(ctx, signal->context());
    if (ctx.done()) co_return base::fail(*ctx.err());
  }
}

void windowTable::wake(std::uint64_t id, std::unique_lock<std::mutex>& lock) {
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  const onceSignal signal = it->second;
  waiters_.erase(it);
  lock.unlock();
  signal.fire();
}

void windowTable::add(std::uint64_t id, std::int64_t n) {
  if (n <= 0) return;
  std::unique_lock lock(mu_);
  const auto it = remaining_.find(id);
  if (it == remaining_.end()) return;
  it->second = base::addSat(it->second, n);
  wake(id, lock);
}

void windowTable::release(std::uint64_t id) {
  std::unique_lock lock(mu_);
  remaining_.erase(id);
  wake(id, lock);
}

std::optional<std::int64_t> windowTable::remaining(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  const auto it = remaining_.find(id);
  if (it == remaining_.end()) return std::nullopt;
  return it->second;
}

}  // namespace agent
