#include "candidate_addr.hpp"

#include <algorithm>
#include <cstdint>

namespace wgnet {

namespace {

bool isUnspecified(const wireguard::IpAddr& ip) {
  const auto b = ip.bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Link-local multicast is multicast too.
bool isMulticast(const wireguard::IpAddr& ip) {
  const auto b = ip.bytes();
  return ip.is4() ? (b[0] & 0xf0) == 0xe0 : b[0] == 0xff;
}

bool isLinkLocalUnicast(const wireguard::IpAddr& ip) {
  const auto b = ip.bytes();
  return ip.is4() ? (b[0] == 169 && b[1] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool isLoopback(const wireguard::IpAddr& ip) {
  const auto b = ip.bytes();
  if (ip.is4()) return b[0] == 127;
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

}  // namespace

bool usableCandidateIP(const wireguard::IpAddr& ip, bool allowLoopback) {
  if (!ip.valid() || isUnspecified(ip) || isMulticast(ip) || isLinkLocalUnicast(ip)) return false;
  return !isLoopback(ip) || allowLoopback;
}

}  // namespace wgnet
