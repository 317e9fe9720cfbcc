#include "wireguard/addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/sprintf.hpp"

namespace wireguard {

IpAddr IpAddr::v4(std::span<const std::uint8_t, 4> b) {
  IpAddr a;
  a.len_ = 4;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

IpAddr IpAddr::v6(std::span<const std::uint8_t, 16> b) {
  IpAddr a;
  a.len_ = 16;
  std::memcpy(a.b_.data(), b.data(), 16);
  return a;
}

base::Result<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.size() >= 64) return base::fail(base::sprintf("bad IP address %q", text));
  const std::string s(text);
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return v4(std::span<const std::uint8_t, 4>(buf, 4));
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6(std::span<const std::uint8_t, 16>(buf, 16));
  return base::fail(base::sprintf("bad IP address %q", text));
}

std::string IpAddr::toString() const {
  if (!valid()) return "invalid IP";
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is4() ? AF_INET : AF_INET6, b_.data(), out, sizeof out);
  return out;
}

base::Result<AddrPort> AddrPort::parse(std::string_view text) {
  std::string_view host, portText;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return base::fail(base::sprintf("bad endpoint %q", text));
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail(base::sprintf("bad endpoint %q: no port", text));
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return base::fail(base::sprintf("bad endpoint %q: bad port", text));
  auto ip = IpAddr::parse(host);
  if (!ip) return base::fail(base::sprintf("bad endpoint %q: bad address", text));
  return AddrPort{*ip, static_cast<std::uint16_t>(port)};
}

base::Result<Prefix> Prefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::fail(base::sprintf("bad prefix %q: no length", text));
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return base::fail(base::sprintf("bad prefix %q: bad address", text));
  const auto lenText = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
  const int max = ip->is4() ? 32 : 128;
  if (ec != std::errc() || end != lenText.data() + lenText.size() || lenText.empty() || bits < 0 || bits > max)
    return base::fail(base::sprintf("bad prefix %q: bad length", text));
  Prefix p;
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), ip->bytes().data(), ip->bytes().size());
  for (int i = 0; i < max / 8; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  p.addr_ = ip->is4() ? IpAddr::v4(std::span<const std::uint8_t, 4>(b.data(), 4)) : IpAddr::v6(b);
  p.bits_ = bits;
  return p;
}

bool Prefix::contains(const IpAddr& ip) const {
  if (ip.bytes().size() != addr_.bytes().size() || !ip.valid()) return false;
  const auto a = addr_.bytes(), b = ip.bytes();
  const int whole = bits_ / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00 >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string Prefix::toString() const { return addr_.toString() + "/" + std::to_string(bits_); }

}  // namespace wireguard
