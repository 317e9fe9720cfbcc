// The check that keeps TUN mode from taking over a network the computer
// already reaches through one of its own interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "os_net_cmd.hpp"

namespace wgnet {
namespace detail {

int maskBits(std::span<const std::uint8_t> mask) {
  int bits = 0;
  bool ended = false;
  for (const auto byte : mask) {
    const int ones = std::countl_one(byte);
    if (ended && byte != 0) return 0;
    if (ones < 8 && static_cast<std::uint8_t>(byte << ones) != 0) return 0;
    bits += ones;
    ended = ones < 8;
  }
  return bits;
}

}  // namespace detail
namespace {

std::span<const std::uint8_t> bytesOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return {reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16};
}

bool isV4Mapped(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return b.size() == 16 && std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

std::uint32_t v4Value(const wireguard::IpAddr& a) {
  const auto b = a.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t maskOf(int bits) { return bits <= 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(bits, 32)); }

}  // namespace

std::string IfaceAddr::prefixText() const { return Addr.toString() + "/" + std::to_string(Bits); }

base::Result<std::vector<IfaceAddr>> LocalIfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(base::sprintf("getifaddrs: %s", std::strerror(errno)));
  const auto freeList = base::defer([list] { ::freeifaddrs(list); });
  std::vector<IfaceAddr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if ((ifa->ifa_flags & IFF_UP) == 0 || ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if ((family != AF_INET && family != AF_INET6) || ifa->ifa_netmask->sa_family != family) continue;
    const auto addr = bytesOf(ifa->ifa_addr);
    const int bits = detail::maskBits(bytesOf(ifa->ifa_netmask));
    IfaceAddr entry{ifa->ifa_name, {}, bits};
    if (isV4Mapped(addr)) {
      // The mask counts the mapping's 96 leading bits too.
      entry.Addr = wireguard::IpAddr::v4(addr.subspan<12, 4>());
      entry.Bits = bits >= 96 ? bits - 96 : 0;
    } else if (addr.size() == 4) {
      entry.Addr = wireguard::IpAddr::v4(addr.first<4>());
    } else {
      entry.Addr = wireguard::IpAddr::v6(addr.first<16>());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<PoolConflict> CheckPoolConflict(const wireguard::Prefix& pool, const std::vector<IfaceAddr>& addrs,
                                            std::string_view tunName) {
  std::vector<PoolConflict> out;
  if (!pool.addr().is4()) return out;
  const auto poolMask = maskOf(pool.bits());
  const auto poolNet = v4Value(pool.addr()) & poolMask;
  for (const auto& a : addrs) {
    if (!tunName.empty() && a.Iface == tunName) continue;
    if (!a.Addr.is4()) continue;
    const auto addr = v4Value(a.Addr);
    if ((addr >> 24) == 127) continue;
    // Two networks overlap when they agree on the shorter of their prefixes;
    // that covers a pool that contains the address itself.
    const auto shorter = maskOf(std::min(pool.bits(), a.Bits));
    if ((poolNet & shorter) == (addr & shorter)) out.push_back({a.Iface, a.prefixText()});
  }
  return out;
}

base::Error PoolConflictError(const wireguard::Prefix& pool, const std::vector<PoolConflict>& conflicts) {
  std::string list;
  for (const auto& c : conflicts) {
    if (!list.empty()) list += ", ";
    list += base::sprintf("%s (%s)", c.Iface, c.Prefix);
  }
  return base::Error(base::sprintf(
      "Quarno ag araligi %s yerel arayuzlerle cakisiyor: %s. Tam ag katmani (Mod B) baslatilmadi. Cozum: panelde "
      "Quarno Net > Ag araligi'ndan baska bir aralik secin (ornek 10.99.0.0/16; hic dugum kayitliyken "
      "degistirilebilir) veya cakisan arayuzu kapatin",
      pool.toString(), list));
}

}  // namespace wgnet
