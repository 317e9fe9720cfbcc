#pragma once
// Addresses as the socket calls take and give them. A dual-stack (AF_INET6)
// socket reaches IPv4 hosts through IPv4-mapped addresses, so the conversion
// is told the socket's family.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "wireguard/addr.hpp"

namespace wireguard {

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// `to` for a socket of `family`: an IPv4 address becomes IPv4-mapped on an
// AF_INET6 socket. Empty for an address the socket cannot reach (IPv6 on an
// AF_INET socket, the invalid address).
std::optional<sockAddr> toSockAddr(const AddrPort& to, int family);

// What recvfrom or getsockname gave, as it is (an IPv4-mapped address stays
// IPv6); the invalid address for any other family.
AddrPort fromSockAddr(const sockaddr_storage& ss);

}  // namespace wireguard
