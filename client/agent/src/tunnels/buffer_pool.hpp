#pragma once
// The process-wide pool of 64 KiB read buffers that response streams borrow:
// one buffer per response while it streams, handed back when it ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/frame.hpp"

namespace agent::tunnels {

inline constexpr std::size_t responseBufferSize = 64 * 1024;
// Room kept in front of the data for the header of the frame that carries it,
// so that a chunk is framed where it was read, without a copy.
inline constexpr std::size_t responseFrameRoom = protocol::FrameHeaderSize;

using responseBuffer = std::array<std::uint8_t, responseFrameRoom + responseBufferSize>;

// A borrowed buffer; going out of scope puts it back.
class pooledBuffer {
 public:
  pooledBuffer();
  ~pooledBuffer();
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;

  // Where data is read: responseBufferSize bytes.
  std::span<std::uint8_t> span() { return {buf_->data() + responseFrameRoom, responseBufferSize}; }
  // The first `n` bytes of span() with the room in front of them.
  std::span<std::uint8_t> framed(std::size_t n) { return {buf_->data(), responseFrameRoom + n}; }

 private:
  std::unique_ptr<responseBuffer> buf_;
};

// Buffers waiting in the pool (for tests and diagnostics).
std::size_t pooledBufferCount();

}  // namespace agent::tunnels
