#pragma once
// Who may use a served share: the peers' addresses as the map allows them,
// and the address a connection or datagram came from.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wgnet::detail {

using allowedSet = std::set<boost::asio::ip::address>;

// Every entry that is an IPv4 or IPv6 address; the others are left out.
allowedSet allowSet(const std::vector<std::string>& allow);
// The IP of "ip:port" ("[v6]:port"), an IPv4-mapped IPv6 address reduced to
// IPv4; none when the text is not such an address.
std::optional<boost::asio::ip::address> remoteIP(std::string_view address);
// The address, an IPv4-mapped IPv6 address reduced to IPv4.
boost::asio::ip::address plainIP(const boost::asio::ip::address& a);

}  // namespace wgnet::detail
