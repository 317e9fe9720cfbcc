#include "tunnels/buffer_pool.hpp"

#include <mutex>
#include <vector>

namespace agent::tunnels {

namespace {

// Idle buffers kept for reuse; more than this many idle at once are freed,
// so a burst of responses does not pin its memory for the process's life.
constexpr std::size_t maxIdleBuffers = 256;

struct pool {
  std::mutex mu;
  std::vector<std::unique_ptr<responseBuffer>> idle;
};

pool& thePool() {
  static pool* p = new pool();  // never destroyed: buffers may come back during exit
  return *p;
}

}  // namespace

pooledBuffer::pooledBuffer() {
  auto& p = thePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      buf_ = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!buf_) buf_ = std::make_unique<responseBuffer>();
}

pooledBuffer::~pooledBuffer() {
  auto& p = thePool();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < maxIdleBuffers) p.idle.push_back(std::move(buf_));
}

std::size_t pooledBufferCount() {
  auto& p = thePool();
  std::lock_guard lock(p.mu);
  return p.idle.size();
}

}  // namespace agent::tunnels
