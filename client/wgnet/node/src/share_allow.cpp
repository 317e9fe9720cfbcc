#include "share_allow.hpp"

#include <charconv>

namespace wgnet::detail {

namespace ip = boost::asio::ip;

allowedSet allowSet(const std::vector<std::string>& allow) {
  allowedSet out;
  for (const auto& text : allow) {
    boost::system::error_code ec;
    const auto a = ip::make_address(text, ec);
    if (!ec) out.insert(a);
  }
  return out;
}

std::optional<ip::address> remoteIP(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // An unbracketed host with a colon is an IPv6 address without its port.
  if (!bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  boost::system::error_code bad;
  auto a = ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return plainIP(a);
}

ip::address plainIP(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

}  // namespace wgnet::detail
