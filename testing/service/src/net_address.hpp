#pragma once
// IPv4 addresses as the coordinator keeps them (host-order numbers), the
// relay id a frame carries for one, and the pool nodes get theirs from.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/frame.hpp"

namespace service::net {

// The relay id of an address kept as a number here.
std::uint64_t relayIdOf(std::uint32_t ip);
// The header of a relay frame held in `frame` (at least a header long).
std::span<std::uint8_t, protocol::FrameHeaderSize> frameHeaderOf(std::string& frame);

std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::string ipv4Text(std::uint32_t ip);
// "ADDR:PORT" ("[v6]:PORT" for IPv6); the port may be 0 only when `anyPort`.
base::Result<boost::asio::ip::udp::endpoint> parseUDPEndpoint(std::string_view text, bool anyPort);
std::string endpointText(const boost::asio::ip::udp::endpoint& ep);

// "a.b.c.d/n", masked; hands out host addresses (never the network's or the
// broadcast address), lowest free first.
class AddressPool {
 public:
  static base::Result<AddressPool> parse(std::string_view cidr);
  std::string text() const;
  std::optional<std::uint32_t> next(const std::function<bool(std::uint32_t)>& taken) const;
  // Where TUN mode's nodes answer DNS: the first address after the network's.
  std::uint32_t resolver() const { return network_ + 1; }

 private:
  AddressPool(std::uint32_t network, int prefix) : network_(network), prefix_(prefix) {}
  std::uint32_t network_;
  int prefix_;
};

}  // namespace service::net
