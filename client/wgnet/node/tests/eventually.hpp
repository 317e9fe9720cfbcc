#pragma once
// Waits for a condition that real peers or threads make true in their own time.
#include <chrono>
#include <functional>

#include "fixtures/eventually.hpp"

namespace wgnet::testing {

// True once `cond` holds, false after `limit`; looks every 20 ms.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return fixtures::eventually(cond, limit, std::chrono::milliseconds(20));
}

}  // namespace wgnet::testing
