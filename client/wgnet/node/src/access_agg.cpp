#include "access_agg.hpp"

#include <algorithm>

namespace wgnet {
namespace {

std::string protoText(std::uint8_t proto) {
  switch (proto) {
    case kProtoICMP:
      return "icmp";
    case kProtoTCP:
      return "tcp";
    case kProtoUDP:
      return "udp";
    default:
      return "other";
  }
}

bool startsFlow(const ipPkt& p) {
  if (p.proto == kProtoICMP) return p.icmpType == kICMPEchoRequest;
  if (p.proto == kProtoTCP) return (p.tcpFlags & kTCPSyn) != 0 && (p.tcpFlags & kTCPAck) == 0;
  return false;
}

// a1 followed by a2 against b1 followed by b2, in byte order, without
// joining them: entries of equal packets sort by their source text run
// straight into their protocol text.
bool joinedLess(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  const auto at = [](std::string_view x1, std::string_view x2, std::size_t i) {
    return static_cast<unsigned char>(i < x1.size() ? x1[i] : x2[i - x1.size()]);
  };
  const std::size_t na = a1.size() + a2.size();
  const std::size_t nb = b1.size() + b2.size();
  for (std::size_t i = 0; i < na && i < nb; ++i) {
    const auto ca = at(a1, a2, i);
    const auto cb = at(b1, b2, i);
    if (ca != cb) return ca < cb;
  }
  return na < nb;
}

}  // namespace

void accessAgg::record(const ipPkt& p, std::size_t length, bool allow, std::string_view rule) {
  if (!on()) return;
  const bool ported = p.proto == kProtoTCP || p.proto == kProtoUDP;
  const keyView key{
      .head = {.src = p.src.to_uint(), .proto = p.proto, .port = ported ? p.dstPort : std::uint16_t{0}, .allow = allow},
      .rule = rule,
  };
  const bool starts = startsFlow(p);
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) {
    if (m_.size() >= kMaxKeys) {
      ++truncated_;
      return;
    }
    alogVal fresh;
    if (p.proto == kProtoUDP) fresh.flows = 1;
    it = m_.emplace(alogKey{key.head, std::string(rule)}, fresh).first;
  }
  auto& v = it->second;
  if (starts) ++v.flows;
  ++v.packets;
  v.bytes += length;
}

std::pair<std::vector<protocol::NetAccessEntry>, std::int64_t> accessAgg::drain() {
  std::map<alogKey, alogVal, keyLess> taken;
  std::int64_t truncated = 0;
  {
    std::lock_guard lock(mu_);
    taken.swap(m_);
    std::swap(truncated, truncated_);
  }
  std::vector<protocol::NetAccessEntry> entries;
  entries.reserve(taken.size());
  for (auto& [k, v] : taken) {
    entries.push_back(protocol::NetAccessEntry{
        .SrcIP = Ip4(k.head.src).to_string(),
        .Proto = protoText(k.head.proto),
        .Port = k.head.port,
        .Decision = k.head.allow ? "allow" : "deny",
        .Rule = k.rule,
        .Flows = v.flows,
        .Packets = static_cast<std::int64_t>(v.packets),
        .Bytes = static_cast<std::int64_t>(v.bytes),
    });
  }
  std::ranges::sort(entries, [](const protocol::NetAccessEntry& a, const protocol::NetAccessEntry& b) {
    if (a.Packets != b.Packets) return a.Packets > b.Packets;
    return joinedLess(a.SrcIP, a.Proto, b.SrcIP, b.Proto);
  });
  if (entries.size() > kMaxEntries) {
    truncated += static_cast<std::int64_t>(entries.size() - kMaxEntries);
    entries.resize(kMaxEntries);
  }
  return {std::move(entries), truncated};
}

}  // namespace wgnet
