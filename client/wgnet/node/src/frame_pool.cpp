#include "frame_pool.hpp"

namespace wgnet::detail {

namespace {
// As many as the relay's outgoing queue holds, plus a batch on its way.
constexpr std::size_t kProcessIdle = 512;
}  // namespace

const std::shared_ptr<framePool>& framePool::process() {
  static const auto pool = std::make_shared<framePool>(kProcessIdle);
  return pool;
}

frameRef framePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      frameRef buf = std::move(idle_.back());
      idle_.pop_back();
      return buf;
    }
  }
  return std::make_unique<frameBuffer>();
}

void framePool::give(frameRef buf) {
  if (!buf) return;
  buf->len = kFrameBufferSize;
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

std::size_t framePool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace wgnet::detail
