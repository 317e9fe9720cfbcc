#include "fakes_support.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <thread>

namespace wgtest {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

Packet ipv4(const std::string& src, const std::string& dst, std::size_t payload) {
  Packet p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  ::inet_pton(AF_INET, src.c_str(), &p[12]);
  ::inet_pton(AF_INET, dst.c_str(), &p[16]);
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  return p;
}

void MemoryTun::inject(Packet p) {
  std::lock_guard lock(mu_);
  in_.push_back(std::move(p));
  cv_.notify_all();
}

std::optional<Packet> MemoryTun::written(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return !out_.empty(); })) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

std::size_t MemoryTun::writtenCount() {
  std::lock_guard lock(mu_);
  return out_.size();
}

bool MemoryTun::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<std::size_t> MemoryTun::Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                          std::size_t offset) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
  if (closed_) return base::fail(tun::errClosed());
  std::size_t n = 0;
  while (n < bufs.size() && !in_.empty()) {
    auto& p = in_.front();
    const auto len = std::min(p.size(), bufs[n].size() - offset);
    std::memcpy(bufs[n].data() + offset, p.data(), len);
    sizes[n++] = len;
    in_.pop_front();
  }
  return n;
}

base::Result<std::size_t> MemoryTun::Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return base::fail(tun::errClosed());
  for (const auto& b : bufs) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    out_.emplace_back(p + offset, p + b.size());
  }
  cv_.notify_all();
  return bufs.size();
}

base::Result<void> MemoryTun::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  return {};
}

wireguard::IpAddr MemoryEndpoint::DstIP() const {
  auto ip = wireguard::IpAddr::parse(name.substr(0, name.rfind(':')));
  return ip ? *ip : wireguard::IpAddr();
}

wireguard::EndpointBytes MemoryEndpoint::DstToBytes() const {
  wireguard::EndpointBytes b;
  b.size = static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), b.data.size()));
  std::memcpy(b.data.data(), name.data(), b.size);
  return b;
}

void MemoryBind::connect(const std::shared_ptr<MemoryBind>& a, const std::shared_ptr<MemoryBind>& b) {
  a->peer_ = b;
  b->peer_ = a;
}

void MemoryBind::setWire(Wire wire) {
  std::lock_guard lock(mu_);
  wire_ = std::move(wire);
}

void MemoryBind::deliver(const std::string& from, Packet p) {
  std::lock_guard lock(mu_);
  in_.emplace_back(from, std::move(p));
  cv_.notify_all();
}

std::size_t MemoryBind::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool MemoryBind::closed() const {
  std::lock_guard lock(mu_);
  return everClosed_ && !open_;
}

base::Result<wireguard::OpenedBind> MemoryBind::Open(std::uint16_t) {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  wireguard::OpenedBind opened;
  opened.port = 1;
  opened.receivers.push_back([this](std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                    std::span<std::shared_ptr<wireguard::Endpoint>> eps) -> base::Result<std::size_t> {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !open_ || !in_.empty(); });
    if (!open_) return base::fail(wireguard::errBindClosed());
    std::size_t n = 0;
    while (n < bufs.size() && !in_.empty()) {
      auto& [from, p] = in_.front();
      const auto len = std::min(p.size(), bufs[n].size());
      std::memcpy(bufs[n].data(), p.data(), len);
      sizes[n] = len;
      eps[n] = std::make_shared<MemoryEndpoint>(from);
      in_.pop_front();
      ++n;
    }
    return n;
  });
  return opened;
}

base::Result<void> MemoryBind::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  everClosed_ = true;
  cv_.notify_all();
  return {};
}

base::Result<std::shared_ptr<wireguard::Endpoint>> MemoryBind::ParseEndpoint(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return base::fail("no port");
  return std::shared_ptr<wireguard::Endpoint>(std::make_shared<MemoryEndpoint>(std::string(text)));
}

base::Result<void> MemoryBind::Send(std::span<const std::span<const std::byte>> bufs, const wireguard::Endpoint&) {
  std::shared_ptr<MemoryBind> to;
  Wire wire;
  {
    std::lock_guard lock(mu_);
    if (!open_) return base::fail(wireguard::errBindClosed());
    to = peer_.lock();
    wire = wire_;
    sent_ += bufs.size();
  }
  if (!to) return {};
  for (const auto& b : bufs) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    Packet d(p, p + b.size());
    if (wire && !wire(*this, d)) continue;
    to->deliver(name_, std::move(d));
  }
  return {};
}

}  // namespace wgtest
