#include "core/device_facts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace agent::core {

std::string deviceHostname() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

namespace {

bool skipV4(const in_addr& a) {
  const std::uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) == 127) return true;                // loopback
  if ((h >> 16) == 0xA9FE) return true;             // 169.254/16 link-local unicast
  if ((h >> 8) == 0xE00000) return true;            // 224.0.0/24 link-local multicast
  return false;
}

bool skipV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MC_LINKLOCAL(&a)) return true;
  // An IPv4-mapped address is judged by its IPv4 part.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::copy_n(a.s6_addr + 12, 4, reinterpret_cast<std::uint8_t*>(&v4.s_addr));
    return skipV4(v4);
  }
  return false;
}

}  // namespace

std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (skipV4(a) || ::inet_ntop(AF_INET, &a, text.data(), text.size()) == nullptr) continue;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (skipV6(a) || ::inet_ntop(AF_INET6, &a, text.data(), text.size()) == nullptr) continue;
    } else {
      continue;
    }
    out.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace agent::core
