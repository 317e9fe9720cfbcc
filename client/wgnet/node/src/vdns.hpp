#pragma once
// The virtual DNS of TUN mode: answers queries for the network's names that
// the filter catches on their way to the resolver address. Nothing listens
// there: each answer packet is built here, over UDP, and over TCP through a
// stateless three-packet exchange whose sequence numbers are derived from a
// secret.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.hpp"
#include "ip_pkt.hpp"
#include "netmap/net_state.hpp"

namespace wgnet {

// Fully qualified lower-case names without the final dot.
using dnsNameTable = std::unordered_map<std::string, Ip4>;

// The names of a map: the node itself and the peers, then the extra records.
dnsNameTable DNSNames(const netmap::NetState* state);

class vDNS {
 public:
  static constexpr std::size_t kHeadroom = 16;

  // Lower-cases the zone and trims its dots; draws the secret.
  vDNS(Ip4 resolver, std::string_view zone);

  Ip4 resolver() const { return resolver_; }
  const std::string& zone() const { return zone_; }
  void setNames(dnsNameTable names);

  // The answer to one packet for the resolver address, with `headroom` zero
  // bytes in front; none for anything but a query to port 53 it can answer.
  std::optional<base::Bytes> handle(const ipPkt& p, std::size_t headroom) const;

  // The reply to a DNS message; none when the query gets no answer.
  std::optional<base::Bytes> answer(base::ByteView query) const;
  std::optional<base::Bytes> handleTCP(const ipPkt& p, std::size_t headroom) const;
  std::uint32_t isn(const ipPkt& p, std::uint32_t n) const;
  bool inZone(std::string_view name) const;

 private:
  const Ip4 resolver_;
  const std::string zone_;
  std::atomic<std::shared_ptr<const dnsNameTable>> names_;
  std::array<std::uint8_t, 16> secret_{};
};

std::shared_ptr<vDNS> newVDNS(Ip4 resolver, std::string_view zone);

}  // namespace wgnet
