#include "wireguard/sock_addr.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

namespace wireguard {

std::optional<sockAddr> toSockAddr(const AddrPort& to, int family) {
  if (!to.addr.valid()) return std::nullopt;
  sockAddr out;
  if (family == AF_INET) {
    if (!to.addr.is4()) return std::nullopt;
    auto* a = reinterpret_cast<sockaddr_in*>(&out.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(to.port);
    std::memcpy(&a->sin_addr, to.addr.bytes().data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out.ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(to.port);
  if (to.addr.is4()) {
    a->sin6_addr.s6_addr[10] = a->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a->sin6_addr.s6_addr[12], to.addr.bytes().data(), 4);
  } else {
    std::memcpy(&a->sin6_addr, to.addr.bytes().data(), 16);
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

AddrPort fromSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return {IpAddr::v4(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&a->sin_addr), 4)),
            ntohs(a->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return {IpAddr::v6(std::span<const std::uint8_t, 16>(a->sin6_addr.s6_addr, 16)), ntohs(a->sin6_port)};
  }
  return {};
}

}  // namespace wireguard
