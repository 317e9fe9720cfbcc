#pragma once
// What data from and to local connections costs in credit.
#include <cstdint>

#include "base/saturate.hpp"

namespace agent {

// Every frame costs its payload plus this overhead (except HTTP response bodies).
inline constexpr std::int64_t frameOverhead = 4096;
// Credit goes back to the service in amounts of at least this much.
inline constexpr std::int64_t grantThreshold = 1024 * 1024;

constexpr std::int64_t frameCost(std::int64_t payload) noexcept {
  return base::addSat(payload < 0 ? 0 : payload, frameOverhead);
}

}  // namespace agent
