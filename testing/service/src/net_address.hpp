#pragma once
// IPv4 addresses as the coordinator keeps them (host-order numbers), the
// relay id a frame carries for one, and the pool nodes get theirs from.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace service::net {

// The relay id of an address: a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d; 0 for
// anything but IPv4.
std::uint64_t relayIdOf(const boost::asio::ip::address& ip);
// The same for an address kept as a number here.
std::uint64_t relayIdOf(std::uint32_t ip);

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

 private:
  AddressPool(std::uint32_t network, int prefix) : network_(network), prefix_(prefix) {}
  std::uint32_t network_;
  int prefix_;
};

}  // namespace service::net
