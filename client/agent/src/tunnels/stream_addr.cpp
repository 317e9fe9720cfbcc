#include "tunnels/stream_addr.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>

#include "base/strings.hpp"
#include "origin/guards.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

constexpr std::string_view subnetPrefix = "subnet:";


// An address literal as the platform parses it, without zone: zoned
// addresses belong to no declared prefix and are treated as such by the caller.
std::optional<address> parseAddr(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

struct prefix {
  address base;
  unsigned bits = 0;
};

// "address/length" with a decimal length in range and no leading zero.
std::optional<prefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = parseAddr(text.substr(0, slash));
  if (!base) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText.front() == '0')) return std::nullopt;
  unsigned bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  if (bits > (base->is_v4() ? 32u : 128u)) return std::nullopt;
  return prefix{*base, bits};
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Addresses of the other family are never inside.
bool contains(const prefix& p, const address& a) {
  if (p.base.is_v4() != a.is_v4()) return false;
  if (a.is_v4()) return samePrefix(p.base.to_v4().to_bytes(), a.to_v4().to_bytes(), p.bits);
  return samePrefix(p.base.to_v6().to_bytes(), a.to_v6().to_bytes(), p.bits);
}


base::Result<std::string> subnetAddr(std::string_view declared, std::string_view dest) {
  auto p = parsePrefix(base::trimSpace(declared));
  if (!p) return base::fail("gecersiz alt ag tanimi");
  auto hp = origin::splitHostPort(base::trimSpace(dest));
  if (!hp) return base::fail("alt ag hedefi ip:port olmali");
  const bool zoned = hp->host.find('%') != std::string::npos && parseAddr(hp->host.substr(0, hp->host.find('%')));
  auto ip = parseAddr(hp->host);
  if (!ip && !zoned) return base::fail("alt ag hedefi bir IP adresi olmali");
  if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
  }
  if (zoned || !contains(*p, *ip)) return base::fail("hedef ilan edilen alt agin disinda");
  auto port = origin::parsePort(hp->port);
  if (!port) return base::fail("gecersiz port");
  return origin::joinHostPort(ip->to_string(), std::to_string(*port));
}

}  // namespace

base::Result<std::string> rawHostPort(std::string_view target) {
  std::string_view t = base::trimSpace(target);
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
  if (t.ends_with('/')) t.remove_suffix(1);
  auto hp = origin::splitHostPort(t);
  if (!hp || hp->host.empty() || hp->port.empty()) {
    return base::fail("ham tunel hedefi host:port biciminde olmali (or. localhost:25565)");
  }
  return origin::joinHostPort(hp->host, hp->port);
}

base::Result<std::string> resolveStreamAddr(std::string_view target, std::string_view dest) {
  if (target.starts_with(subnetPrefix)) return subnetAddr(target.substr(subnetPrefix.size()), dest);
  return rawHostPort(target);
}

}  // namespace agent::tunnels
