#pragma once
// Time limits of the flow-control code; tests shrink them.
#include <chrono>

#include "base/duration.hpp"

namespace agent {

struct FlowTimings {
  // Every write of a write queue to its local receiver.
  base::Duration LocalWrite = std::chrono::seconds(30);
};

}  // namespace agent
