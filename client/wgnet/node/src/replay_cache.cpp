#include "replay_cache.hpp"

namespace wgnet {

bool replayCache::check(Clock::time_point now, const DiscoNonce& nonce) {
  std::lock_guard lock(mu);
  if (now - gc > kCleanEvery || seen.size() > kLimit) {
    std::erase_if(seen, [&](const auto& entry) { return now - entry.second > kKeep; });
    gc = now;
    if (seen.size() > kLimit) seen.clear();
  }
  return seen.try_emplace(nonce, now).second;
}

}  // namespace wgnet
