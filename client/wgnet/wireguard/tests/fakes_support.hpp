#pragma once
// In-memory stand-ins for a device's two sides: a TUN device whose packets
// the test writes and reads, and a pair of binds that hand datagrams to each
// other, with a hook that may watch, drop or alter each one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tun/device.hpp"
#include "wireguard/bind.hpp"

namespace wgtest {

using Packet = std::vector<std::uint8_t>;

// Waits until `cond` holds, for at most `limit`.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// An IPv4/UDP packet from src to dst carrying `payload` (checksums left zero).
Packet ipv4(const std::string& src, const std::string& dst, std::size_t payload);

class MemoryTun final : public tun::Device {
 public:
  // What the operating system would send through the device.
  void inject(Packet p);
  // What the device wrote, oldest first; empty when nothing came within `limit`.
  std::optional<Packet> written(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  std::size_t writtenCount();
  bool closed();

  base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset) override;
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) override;
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("mem0"); }
  base::Result<tun::Event> NextEvent() override { return tun::Event::Up; }
  int File() override { return -1; }
  base::Result<void> Close() override;
  std::size_t BatchSize() override { return 8; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_, out_;
  bool closed_ = false;
};

class MemoryBind;

// Decides what happens to a datagram on its way from `from`: return false to drop it.
using Wire = std::function<bool(const MemoryBind& from, Packet& datagram)>;

struct MemoryEndpoint final : wireguard::Endpoint {
  explicit MemoryEndpoint(std::string n) : name(std::move(n)) {}
  std::string name;
  void ClearSrc() override {}
  wireguard::IpAddr DstIP() const override;
  wireguard::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override { return name; }
  wireguard::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
};

class MemoryBind final : public wireguard::Bind {
 public:
  // `name` is how the other side sees this one ("192.0.2.1:1").
  explicit MemoryBind(std::string name) : name_(std::move(name)) {}
  static void connect(const std::shared_ptr<MemoryBind>& a, const std::shared_ptr<MemoryBind>& b);
  void setWire(Wire wire);
  // Hands a datagram to this bind as if `from` had sent it.
  void deliver(const std::string& from, Packet p);
  const std::string& name() const { return name_; }
  std::size_t sent() const;
  bool closed() const;

  base::Result<wireguard::OpenedBind> Open(std::uint16_t port) override;
  base::Result<void> Close() override;
  base::Result<void> SetMark(std::uint32_t) override { return {}; }
  std::size_t BatchSize() override { return 8; }
  base::Result<std::shared_ptr<wireguard::Endpoint>> ParseEndpoint(std::string_view text) override;
  base::Result<void> Send(std::span<const std::span<const std::byte>> bufs, const wireguard::Endpoint& ep) override;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Packet>> in_;
  bool open_ = false;
  bool everClosed_ = false;
  std::size_t sent_ = 0;
  std::weak_ptr<MemoryBind> peer_;
  Wire wire_;
};

// A manual steady clock for DeviceOptions::steadyNow.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
  }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    auto n = ns;
    return [n] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
};

}  // namespace wgtest
