#pragma once
// Packets crossing between the stack thread and the device's callers: a fixed
// number of them, the newest dropped and counted when full.
//
// The device side blocks (tun::Device's Read is a blocking call made by the
// WireGuard device's own thread); the stack side never does.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace netstack::detail {

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when full (dropped and counted) or closed.
  bool tryPush(std::vector<std::byte> packet);
  // Up to `max` packets without waiting.
  std::size_t popInto(std::vector<std::vector<std::byte>>& out, std::size_t max);
  // Waits for at least one packet, then copies up to bufs.size() of them into
  // bufs[i] from `offset` on (cut to the room there). Fails with
  // tun::errClosed() once closed.
  base::Result<std::size_t> read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset);
  void close();
  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::vector<std::byte>> packets_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::uint64_t dropped_ = 0;                   // guarded by mu_
};

}  // namespace netstack::detail
