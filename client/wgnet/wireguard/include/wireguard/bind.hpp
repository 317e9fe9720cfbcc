#pragma once
// The device's packet transport (bind) and the peer addresses (endpoints) it
// hands out. The device never opens a socket itself: a UDP socket
// (udp_bind.hpp), the service's relay or anything else that moves datagrams
// can carry its packets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "wireguard/addr.hpp"

namespace wireguard {

// The bytes that identify an endpoint's destination, without allocating:
// an address, and for a UDP endpoint its port after it.
struct EndpointBytes {
  std::array<std::uint8_t, 18> data{};
  std::uint8_t size = 0;
  std::span<const std::uint8_t> view() const { return {data.data(), size}; }
  friend bool operator==(const EndpointBytes& a, const EndpointBytes& b) {
    return a.size == b.size && std::equal(a.data.begin(), a.data.begin() + a.size, b.data.begin());
  }
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual IpAddr DstIP() const = 0;
  // Cookies are bound to these bytes, so a peer that moves needs a new one.
  virtual EndpointBytes DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual IpAddr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};

// Identity of the error a receive function returns once its bind is closed;
// it ends the device's receive loop.
const base::Error& errBindClosed();

// Waits for at least one datagram, then fills up to bufs.size() entries:
// datagram i into bufs[i], its length into sizes[i], its sender into eps[i].
// A slot of `eps` that already holds an endpoint of the bind's own kind which
// nobody else shares may be reused in place, so the steady state allocates
// nothing.
using ReceiveFunc =
    std::function<base::Result<std::size_t>(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                            std::span<std::shared_ptr<Endpoint>> eps)>;

struct OpenedBind {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opening again after Close works and hands out fresh receive functions.
  virtual base::Result<OpenedBind> Open(std::uint16_t port) = 0;
  // Wakes every waiting receive function with errBindClosed(). Idempotent.
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> SetMark(std::uint32_t mark) = 0;
  virtual std::size_t BatchSize() = 0;
  virtual base::Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view text) = 0;
  // Sends each buffer as one datagram to `ep`.
  virtual base::Result<void> Send(std::span<const std::span<const std::byte>> bufs, const Endpoint& ep) = 0;
};

}  // namespace wireguard
