#include "filter.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace wgnet {
namespace {

base::ByteView asBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// Passing packets of one Write go to the device in groups of this many, so
// that collecting them needs no allocation whatever the batch size.
constexpr std::size_t kWriteGroup = 128;

}  // namespace

Filter::Filter(std::shared_ptr<tun::Device> inner, Ip4 self, Ip4 resolver, std::string_view zone, FilterTimings timings,
               PathClock clock)
    : inner_(std::move(inner)),
      self_(self),
      ct_(conntrack::kDefaultMax, timings, std::move(clock)),
      dns_(resolver.is_unspecified() ? nullptr : newVDNS(resolver, zone)),
      rules_(std::make_shared<const std::vector<aclRule>>()),
      peers_(std::make_shared<const std::vector<Ip4>>()) {}

std::shared_ptr<Filter> NewFilter(std::shared_ptr<tun::Device> inner, Ip4 self, Ip4 resolver, std::string_view zone,
                                  FilterTimings timings, PathClock clock) {
  return std::make_shared<Filter>(std::move(inner), self, resolver, zone, timings, std::move(clock));
}

void Filter::SetRules(const std::vector<protocol::NetACLRule>& rules) {
  auto compiled = std::make_shared<const std::vector<aclRule>>(compileACL(rules));
  std::unique_lock lock(mu_);
  rules_ = std::move(compiled);
}

void Filter::SetPeers(const std::vector<Ip4>& peers) {
  auto sorted = peers;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto set = std::make_shared<const std::vector<Ip4>>(std::move(sorted));
  std::unique_lock lock(mu_);
  peers_ = std::move(set);
}

void Filter::SetDNSNames(dnsNameTable names) {
  if (dns_) dns_->setNames(std::move(names));
}

FilterStats Filter::Stats() const {
  return FilterStats{droppedIn_.load(std::memory_order_relaxed), droppedOut_.load(std::memory_order_relaxed),
                     dnsServed_.load(std::memory_order_relaxed), ct_.size()};
}

bool Filter::isPeer(Ip4 ip) const {
  std::shared_lock lock(mu_);
  return std::binary_search(peers_->begin(), peers_->end(), ip);
}

bool Filter::outbound(base::ByteView packet, std::optional<base::Bytes>& reply) {
  reply.reset();
  ipPkt p;
  if (!parseIPv4(packet, p)) {
    droppedOut_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Whatever goes to the resolver address stays here, answered or not.
  if (dns_ && p.dst == dns_->resolver() && p.src == self_) {
    dnsServed_.fetch_add(1, std::memory_order_relaxed);
    reply = dns_->handle(p, vDNS::kHeadroom);
    return false;
  }
  if (p.src == self_ && isPeer(p.dst)) {
    // Fragments pass untracked: only the first carries the ports.
    if (!p.fragment) {
      if (p.proto == kProtoICMP && p.icmpType == kICMPEchoRequest) {
        ct_.track(ctKey{kProtoICMP, self_, p.dst, p.icmpID, 0});
      } else if (p.proto == kProtoTCP || p.proto == kProtoUDP) {
        ct_.track(ctKey{p.proto, self_, p.dst, p.srcPort, p.dstPort});
      }
    }
    return true;
  }
  droppedOut_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Filter::inbound(base::ByteView packet) {
  ipPkt p;
  if (!parseIPv4(packet, p) || p.fragment || p.dst != self_ || !isPeer(p.src)) {
    droppedIn_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (replyOK(p)) return true;
  if (!denyIn_.load(std::memory_order_relaxed)) {
    std::shared_ptr<const std::vector<aclRule>> rules;
    {
      std::shared_lock lock(mu_);
      rules = rules_;
    }
    for (const auto& r : *rules) {
      if (r.match(p)) {
        alog_.record(p, p.totalLen, true, r.id);
        return true;
      }
    }
  }
  alog_.record(p, p.totalLen, false, {});
  droppedIn_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool Filter::replyOK(const ipPkt& p) {
  switch (p.proto) {
    case kProtoTCP:
    case kProtoUDP:
      return ct_.seen(ctKey{p.proto, self_, p.src, p.dstPort, p.srcPort});
    case kProtoICMP:
      break;
    default:
      return false;
  }
  if (p.icmpType == kICMPEchoReply) return ct_.seen(ctKey{kProtoICMP, self_, p.src, p.icmpID, 0});
  // Destination unreachable, time exceeded, parameter problem: they answer
  // the flow of the packet they quote, which must be one this node sent to
  // the error's sender.
  if (p.icmpType != 3 && p.icmpType != 11 && p.icmpType != 12) return false;
  ipPkt q;
  if (p.segment.size() < 28 || !parseIPv4Prefix(p.segment.subspan(8), q)) return false;
  if (q.src != self_ || q.dst != p.src) return false;
  switch (q.proto) {
    case kProtoICMP:
      return ct_.seen(ctKey{kProtoICMP, self_, q.dst, q.icmpID, 0});
    case kProtoTCP:
    case kProtoUDP:
      return ct_.seen(ctKey{q.proto, self_, q.dst, q.srcPort, q.dstPort});
    default:
      return false;
  }
}

base::Result<std::size_t> Filter::Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                       std::size_t offset) {
  std::optional<base::Bytes> reply;
  for (;;) {
    auto n = inner_->Read(bufs, sizes, offset);
    if (!n) return n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < *n && i < bufs.size() && i < sizes.size(); ++i) {
      if (bufs[i].size() < offset) continue;
      const auto room = bufs[i].size() - offset;
      const auto packet = asBytes(bufs[i].subspan(offset, std::min(sizes[i], room)));
      const bool pass = outbound(packet, reply);
      if (reply) {
        const std::array<std::span<const std::byte>, 1> one{std::as_bytes(std::span(*reply))};
        std::lock_guard lock(wmu_);
        (void)inner_->Write(one, vDNS::kHeadroom);
      }
      if (!pass) continue;
      if (kept != i) {
        const auto len = std::min(packet.size(), bufs[kept].size() >= offset ? bufs[kept].size() - offset : 0);
        std::memmove(bufs[kept].data() + offset, packet.data(), len);
        sizes[kept] = len;
      } else {
        sizes[kept] = packet.size();
      }
      ++kept;
    }
    if (kept > 0) return kept;
  }
}

base::Result<std::size_t> Filter::Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) {
  std::array<std::span<const std::byte>, kWriteGroup> group;
  std::size_t grouped = 0;
  auto flush = [&]() -> base::Result<void> {
    if (grouped == 0) return {};
    std::lock_guard lock(wmu_);
    auto w = inner_->Write(std::span(group.data(), grouped), offset);
    grouped = 0;
    if (!w) return base::fail(std::move(w.error()));
    return {};
  };
  for (const auto& b : bufs) {
    if (b.size() < offset || !inbound(asBytes(b.subspan(offset)))) continue;
    group[grouped++] = b;
    if (grouped == group.size()) {
      if (auto r = flush(); !r) return base::fail(std::move(r.error()));
    }
  }
  if (auto r = flush(); !r) return base::fail(std::move(r.error()));
  // Dropped packets count as written: the caller has nothing to retry.
  return bufs.size();
}

}  // namespace wgnet
