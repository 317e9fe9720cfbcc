#pragma once
// The process-wide pool of 64 KiB read buffers that response streams borrow:
// one buffer per response while it streams, handed back when it ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace agent::core {

inline constexpr std::size_t responseBufferSize = 64 * 1024;

using responseBuffer = std::array<std::uint8_t, responseBufferSize>;

// A borrowed buffer; going out of scope puts it back.
class pooledBuffer {
 public:
  pooledBuffer();
  ~pooledBuffer();
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;

  std::span<std::uint8_t> span() { return {buf_->data(), buf_->size()}; }

 private:
  std::unique_ptr<responseBuffer> buf_;
};

// Buffers waiting in the pool (for tests and diagnostics).
std::size_t pooledBufferCount();

}  // namespace agent::core
