#pragma once
// The WireGuard device's packet transport over the service's link. The
// device knows each peer only by its private address; a packet to it leaves
// as a kind-8 frame whose id is that address (protocol::IPToRelayID), unless
// a verified direct path takes it. Frames from the service, and packets from
// verified direct sources, wait for the device's receive thread.
//
// Nothing here blocks a producer: the device's Send, the read loop's deliver
// and the direct socket's deliverIP drop the packet and count it in Dropped
// when their queue is full (512 each way). Only the device's receive thread
// waits, on packets or on the Close of the Open that handed it out. The pump
// (pumpOut) is the one consumer of the outgoing queue and runs on the
// agent's executor; it sends every waiting frame (up to 512 KiB) in one
// batch.
//
// Frames are built in pooled 2048-byte buffers, header in front, so a packet
// may have at most 2034 bytes; a longer one is dropped uncounted on the way
// out and dropped and counted on the way in (a service must not make us
// queue 512 huge copies).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/blocking_queue.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/queue.hpp"
#include "protocol/frame.hpp"
#include "wgnet/transport.hpp"
#include "wireguard/addr.hpp"
#include "wireguard/bind.hpp"

namespace wgnet {

namespace detail {
class framePool;
struct frameBuffer;
}  // namespace detail

// A peer of the relay: its private address, and port 1 where a port is shown.
class relayEP final : public wireguard::Endpoint {
 public:
  explicit relayEP(wireguard::IpAddr address) : ip(address) {}

  void ClearSrc() override {}
  wireguard::IpAddr DstIP() const override { return ip; }
  // 4 address bytes for IPv4, 16 for IPv6, none for the invalid address.
  wireguard::EndpointBytes DstToBytes() const override;
  std::string DstToString() const override;
  wireguard::IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

  wireguard::IpAddr ip;
};

// Verified direct paths, attached once when they start, before the device
// exists (so before any Send).
struct directRoute {
  // The verified direct address of a peer, when it has one.
  std::function<std::optional<wireguard::AddrPort>(const wireguard::IpAddr& peer)> route;
  // The direct socket's send.
  std::function<base::Result<void>(const wireguard::AddrPort& to, std::span<const std::byte> packet)> send;
  // A direct send failed; whoever keeps the paths decides whether it stays.
  std::function<void(const wireguard::IpAddr& peer, const wireguard::AddrPort& to)> failDirect;
};

struct TrafficCounts {
  std::int64_t DirectTx = 0;  // packets sent on a direct path
  std::int64_t RelayTx = 0;   // relay frames queued for sending
  std::int64_t RelayRx = 0;   // relay frames received
};

class relayBind final : public wireguard::Bind, public std::enable_shared_from_this<relayBind> {
  // Made only through make(): receive functions hold the bind they came from.
  struct token {
    explicit token() = default;
  };

 public:
  static constexpr std::size_t kQueueCapacity = 512;
  static constexpr std::size_t kMaxFrame = 2048;
  static constexpr std::size_t kMaxPacket = kMaxFrame - protocol::FrameHeaderSize;
  static constexpr std::size_t kMaxBatchBytes = 512 << 10;

  // Frames come from the process's pool unless a test hands in its own.
  static std::shared_ptr<relayBind> make(std::shared_ptr<detail::framePool> pool = nullptr);
  ~relayBind() override;

  // One receive function, tied to this Open: it returns errBindClosed() once
  // Close runs, while a later Open's receives again. The port is always 1.
  base::Result<wireguard::OpenedBind> Open(std::uint16_t port) override;
  base::Result<void> Close() override;
  base::Result<void> SetMark(std::uint32_t mark) override;
  std::size_t BatchSize() override { return 1; }
  // An address and a port; the endpoint keeps the address only.
  base::Result<std::shared_ptr<wireguard::Endpoint>> ParseEndpoint(std::string_view text) override;
  // Never blocks; lost packets are not reported. Fails only for an endpoint
  // that is not a relayEP ("beklenmeyen endpoint").
  base::Result<void> Send(std::span<const std::span<const std::byte>> bufs, const wireguard::Endpoint& ep) override;

  // A relay frame's payload from the service; the sender is the IPv4 address
  // in the low 32 bits of its id. Copied; never blocks.
  void deliver(std::uint64_t relayID, base::ByteView payload);
  // A packet from a verified direct source. Copied; never blocks.
  void deliverIP(const wireguard::IpAddr& peer, base::ByteView packet);

  void attachDirect(directRoute direct);

  // Sends the queued frames until `stop` ends: every frame waiting (up to
  // kMaxBatchBytes) as one SendBinaryBatch on a context that never ends (the
  // link's own write time-out bounds it), its outcome ignored. On one
  // executor that runs a handler at a time.
  static boost::asio::awaitable<void> pumpOut(std::shared_ptr<relayBind> self, base::Context stop,
                                              std::shared_ptr<Transport> tr);

  std::int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  TrafficCounts TrafficStats() const;

  // Public for make_shared only; nobody else can name a token.
  relayBind(token, std::shared_ptr<detail::framePool> pool);

 private:
  struct inPkt {
    wireguard::IpAddr ip;
    std::vector<std::byte> buf;
  };
  using frameRef = std::unique_ptr<detail::frameBuffer>;

  void queueIn(const wireguard::IpAddr& from, base::ByteView packet);
  bool tryDirect(const wireguard::IpAddr& peer, std::span<const std::byte> packet);

  const std::shared_ptr<detail::framePool> pool_;
  base::BlockingQueue<inPkt> in_;
  base::BoundedQueue<frameRef> out_;
  std::mutex mu_;
  std::shared_ptr<std::atomic<bool>> done_;  // guarded by mu_; the latest Open's
  std::atomic<std::uint32_t> seq_{0};        // the last sequence number used
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> directTx_{0};
  std::atomic<std::int64_t> relayTx_{0};
  std::atomic<std::int64_t> relayRx_{0};
  std::optional<directRoute> direct_;  // set once, before the device runs
};

}  // namespace wgnet
