#pragma once
// Reusable buffers for outgoing relay frames, so that the way out allocates
// nothing per packet once the pool has warmed up. A bounded number wait idle;
// what comes back beyond that is freed, so a burst does not stay resident.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace wgnet::detail {

inline constexpr std::size_t kFrameBufferSize = 2048;

struct frameBuffer {
  std::array<std::uint8_t, kFrameBufferSize> data;
  std::size_t len = kFrameBufferSize;  // the frame's bytes from the start
  std::span<const std::uint8_t> frame() const { return {data.data(), len}; }
};
using frameRef = std::unique_ptr<frameBuffer>;

class framePool {
 public:
  explicit framePool(std::size_t maxIdle) : maxIdle_(maxIdle) {}

  // The process's pool: its frames are the same size whoever sends them.
  static const std::shared_ptr<framePool>& process();

  // An idle buffer, or a new one; its length is the full size.
  frameRef take();
  // Back for reuse (its length reset), or freed when enough are idle.
  void give(frameRef buf);
  std::size_t idle() const;

 private:
  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<frameRef> idle_;  // guarded by mu_
};

}  // namespace wgnet::detail
