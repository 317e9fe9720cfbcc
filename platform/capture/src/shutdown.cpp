#include "capture/shutdown.hpp"

#include <mutex>
#include <vector>

namespace capture {

namespace {

std::mutex mu;
std::vector<std::function<void()>>& closers() {
  static std::vector<std::function<void()>> list;
  return list;
}

}  // namespace

void onCaptureShutdown(std::function<void()> closer) {
  std::lock_guard lock(mu);
  closers().push_back(std::move(closer));
}

void captureShutdown() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(closers());
  }
  for (auto& close : taken) close();
}

}  // namespace capture
