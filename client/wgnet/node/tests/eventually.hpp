#pragma once
// Waits for a condition that real peers or threads make true in their own time.
#include <chrono>
#include <thread>

namespace wgnet::testing {

// True once `cond` holds, false after `limit`; looks every 20 ms.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace wgnet::testing
