#pragma once
// Nonces of the discovery packets a node accepted, so that a recorded packet
// sent again is refused. Bounded: old entries go at a clean-up, at most once a
// minute unless the table grows past its limit, and a table still over the
// limit after that is dropped whole (a flood then costs replay protection for
// the old nonces, never memory).
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include "disco_packet.hpp"

namespace wgnet {

class replayCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kCleanEvery = std::chrono::seconds(60);
  static constexpr auto kKeep = std::chrono::seconds(720);
  static constexpr std::size_t kLimit = 8192;

  // True the first time `nonce` is seen; it is then recorded with `now`.
  // Safe from any thread.
  bool check(Clock::time_point now, const DiscoNonce& nonce);

 private:
  std::mutex mu;
  // Ordered, so that chosen nonces cannot make lookups slow.
  std::map<DiscoNonce, Clock::time_point> seen;
  Clock::time_point gc{};
};

}  // namespace wgnet
