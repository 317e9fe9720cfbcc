#pragma once
// The access log's reporting window, apart so that its defaults can be
// checked without waiting for them.
#include <chrono>
#include <cstdint>

namespace wgnet::detail {

struct alogWindow {
  std::chrono::nanoseconds interval;
  std::int64_t seconds;  // the interval in whole seconds, truncated, as reported
};

// The window for the node's ALogInterval: 30 s when it is not positive.
alogWindow alogWindowOf(std::chrono::nanoseconds configured);

}  // namespace wgnet::detail
