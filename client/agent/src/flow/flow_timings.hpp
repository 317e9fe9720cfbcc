#pragma once
// Time limits of the flow-control code; tests shrink them. The session gives
// it Timings::LocalBodyWrite.
#include "agent/timings.hpp"
#include "base/duration.hpp"

namespace agent {

struct FlowTimings {
  // Every write of a write queue to its local receiver.
  base::Duration LocalWrite = Timings{}.LocalBodyWrite;
};

}  // namespace agent
