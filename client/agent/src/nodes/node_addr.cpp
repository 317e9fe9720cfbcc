#include "nodes/node_addr.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>

#include "base/strings.hpp"

namespace agent::nodes {

bool sameAddr(std::string_view a, std::string_view b) {
  return base::equalFoldASCII(base::trimSpace(a), base::trimSpace(b));
}

std::string addrKey(std::string_view addr) { return base::toLowerASCII(base::trimSpace(addr)); }

std::string normalizeHintAddr(std::string_view addr) {
  static constexpr std::array<std::string_view, 4> schemes = {"https://", "http://", "wss://", "ws://"};
  for (auto scheme : schemes) {
    if (addr.starts_with(scheme)) {
      addr.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(addr.substr(0, addr.find_first_of(" #/?")));
}

namespace {

// The host of "host:port" or "[host]:port"; the whole text when it does not
// split into exactly those two parts (a bare IPv6 address, say).
std::string_view hostPart(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(':', close + 2) == std::string_view::npos) {
      return addr.substr(0, close + 1);
    }
    return addr;
  }
  const auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return addr;
  return addr.substr(0, colon);
}

}  // namespace

bool isIPHost(std::string_view addr) {
  const std::string normalized = normalizeHintAddr(base::trimSpace(addr));
  std::string_view host = hostPart(normalized);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace agent::nodes
