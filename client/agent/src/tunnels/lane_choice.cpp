#include "tunnels/lane_choice.hpp"

namespace agent::tunnels {

namespace {

// A share at or above this sends the tunnel's requests to the lanes: one
// large exchange keeps them there for the next six small ones.
constexpr unsigned laneShare = 12;

}  // namespace

bool laneChoice::wantsLane(const std::string& tunnelID, bool hasBody, std::int64_t contentLength) {
  if (hasBody && contentLength > largeBodyBytes) return true;
  std::lock_guard lock(mu_);
  auto it = largeShare_.find(tunnelID);
  return it != largeShare_.end() && it->second >= laneShare;
}

void laneChoice::exchanged(const std::string& tunnelID, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = largeShare_.find(tunnelID);
  if (it == largeShare_.end()) {
    if (largeShare_.size() >= maxTunnels) largeShare_.clear();
    it = largeShare_.emplace(tunnelID, 0u).first;
  }
  it->second = (it->second * 7 + (bytes > largeBodyBytes ? 256u : 0u)) / 8;
}

}  // namespace agent::tunnels
