#pragma once
// A signal closed once, waited for with a limit, and a sleep that a context
// ends early: the waits of the application object's tasks.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.hpp"

namespace desktop {

class DoneSignal {
 public:
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // True when closed within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// True when the whole duration passed, false when `ctx` ended first.
bool sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

}  // namespace desktop
