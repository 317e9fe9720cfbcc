#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/scope.hpp"
#include "candidate_addr.hpp"
#include "direct_conn_impl.hpp"
#include "wireguard/sock_addr.hpp"

namespace wgnet::detail {

namespace {

constexpr std::size_t kMaxLocalCandidates = 8;

}  // namespace

std::vector<wireguard::AddrPort> directConn::localCandidates() const {
  std::vector<wireguard::AddrPort> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto release = base::defer([list] { ::freeifaddrs(list); });
  for (const ifaddrs* ifa = list; ifa != nullptr && out.size() < kMaxLocalCandidates; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ifa->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const auto ip = unmapAddr(wireguard::fromSockAddr(ss).addr);
    if (!usableCandidateIP(ip, impl_->allowLoopback)) continue;
    out.push_back({ip, impl_->port});
  }
  return out;
}

}  // namespace wgnet::detail
