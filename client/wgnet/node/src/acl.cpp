#include "acl.hpp"

#include <charconv>

#include "base/strings.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {
namespace {

Ip4 toIp4(const wireguard::IpAddr& a) { return Ip4(be32(a.bytes().data())); }

// An IPv4 prefix with its host bits cleared, or a plain IPv4 address as a
// /32; none for IPv6 (mapped addresses included) and anything else.
std::optional<ip4Prefix> sourcePrefix(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto p = wireguard::Prefix::parse(text);
    if (!p || !p->addr().is4()) return std::nullopt;
    return ip4Prefix{toIp4(p->addr()), p->bits()};
  }
  auto a = wireguard::IpAddr::parse(text);
  if (!a || !a->is4()) return std::nullopt;
  return ip4Prefix{toIp4(*a), 32};
}

std::optional<std::uint8_t> protoNumber(const std::string& lower) {
  if (lower.empty() || lower == "any") return 0;
  if (lower == "tcp") return kProtoTCP;
  if (lower == "udp") return kProtoUDP;
  if (lower == "icmp") return kProtoICMP;
  return std::nullopt;
}

// Digits only (no sign, no blanks), at most 65535.
std::optional<std::uint16_t> portNumber(std::string_view text) {
  unsigned v = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || at != end || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

bool ip4Prefix::contains(Ip4 ip) const {
  if (bits <= 0) return true;
  const std::uint32_t mask = bits >= 32 ? ~0u : ~0u << (32 - bits);
  return (ip.to_uint() & mask) == addr.to_uint();
}

bool aclRule::match(const ipPkt& p) const {
  bool from = false;
  for (const auto& s : src) {
    if (s.contains(p.src)) {
      from = true;
      break;
    }
  }
  if (!from || (proto != 0 && p.proto != proto)) return false;
  switch (p.proto) {
    case kProtoICMP:
      return p.icmpType == kICMPEchoRequest && !ports;
    case kProtoTCP:
    case kProtoUDP:
      return !ports || (p.dstPort >= lo && p.dstPort <= hi);
    default:
      return false;
  }
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text) {
  const auto dash = text.find('-');
  const auto lo = portNumber(base::trimSpace(text.substr(0, dash)));
  if (!lo || *lo == 0) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*lo, *lo};
  const auto hi = portNumber(base::trimSpace(text.substr(dash + 1)));
  if (!hi || *hi < *lo) return std::nullopt;
  return std::pair{*lo, *hi};
}

std::vector<aclRule> compileACL(const std::vector<protocol::NetACLRule>& rules) {
  std::vector<aclRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    // Only the ports are trimmed: a protocol with blanks around it is not one.
    const auto proto = protoNumber(base::toLowerASCII(r.Proto));
    if (!proto) continue;
    aclRule c;
    c.id = r.ID;
    c.proto = *proto;
    if (const auto ports = base::trimSpace(r.Ports); !ports.empty()) {
      const auto range = parsePortRange(ports);
      if (!range || c.proto == kProtoICMP) continue;
      c.ports = true;
      c.lo = range->first;
      c.hi = range->second;
    }
    for (const auto& s : r.Src) {
      if (auto p = sourcePrefix(s)) c.src.push_back(*p);
    }
    if (c.src.empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace wgnet
