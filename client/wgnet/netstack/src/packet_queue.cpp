#include "packet_queue.hpp"

#include <algorithm>
#include <cstring>

#include "tun/device.hpp"

namespace netstack::detail {

bool PacketQueue::tryPush(std::vector<std::byte> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (packets_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    packets_.push_back(std::move(packet));
  }
  ready_.notify_one();
  return true;
}

std::size_t PacketQueue::popInto(std::vector<std::vector<std::byte>>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  while (n < max && !packets_.empty()) {
    out.push_back(std::move(packets_.front()));
    packets_.pop_front();
    ++n;
  }
  return n;
}

base::Result<std::size_t> PacketQueue::read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                            std::size_t offset) {
  const auto max = std::min(bufs.size(), sizes.size());
  if (max == 0) return std::size_t{0};
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return closed_ || !packets_.empty(); });
  if (closed_) return base::fail(tun::errClosed());
  std::size_t n = 0;
  while (n < max && !packets_.empty()) {
    const auto& packet = packets_.front();
    const auto room = bufs[n].size() > offset ? bufs[n].size() - offset : 0;
    const auto len = std::min(room, packet.size());
    if (len > 0) std::memcpy(bufs[n].data() + offset, packet.data(), len);
    sizes[n++] = len;
    packets_.pop_front();
  }
  return n;
}

void PacketQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::uint64_t PacketQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace netstack::detail
