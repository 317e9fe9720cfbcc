// Packets in a row through a fresh filter's outbound and inbound decisions,
// with a fixed peer set, access list and name table, so that a packet can
// open a flow that a later one answers.
//
// Each record: a flags byte, a length byte, then that many bytes of packet.
// Flags bit 0: inbound (else outbound). Bit 1: the addresses are set so the
// packet gets past the address checks (outbound from this node to a peer, or
// to the resolver with bit 2; inbound from a peer to this node).
#include <algorithm>
#include <cstdlib>

#include "filter.hpp"
#include "fuzz_target.hpp"

namespace {

using wgnet::Ip4;

const Ip4 kSelf(0x0A630005);      // 10.99.0.5
const Ip4 kResolver(0x0A630001);  // 10.99.0.1
const Ip4 kPeer(0x0A630007);      // 10.99.0.7

std::shared_ptr<wgnet::Filter> freshFilter() {
  // The decisions never touch the wrapped device.
  auto f = wgnet::NewFilter(nullptr, kSelf, kResolver, "quarno.internal");
  f->SetPeers({kPeer, Ip4(0x0A630008)});
  f->SetRules({{"ssh", {"10.99.0.0/24"}, "tcp", "22"},
               {"ping", {"10.99.0.7"}, "icmp", ""},
               {"udp", {"10.99.0.8", "fd00::1"}, "UDP", " 5000 - 6000 "}});
  f->SetDNSNames({{"peer.quarno.internal", kPeer}});
  f->SetAccessLog(true);
  return f;
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const auto f = freshFilter();
  std::optional<base::Bytes> reply;
  while (size >= 2) {
    const std::uint8_t flags = data[0];
    const std::size_t len = std::min<std::size_t>(data[1], size - 2);
    base::Bytes pkt(data + 2, data + 2 + len);
    data += 2 + len;
    size -= 2 + len;
    const bool in = flags & 1;
    if ((flags & 2) && pkt.size() >= 20) {
      const Ip4 src = in ? kPeer : kSelf;
      const Ip4 dst = in ? kSelf : (flags & 4) ? kResolver : kPeer;
      wgnet::putBE32(&pkt[12], src.to_uint());
      wgnet::putBE32(&pkt[16], dst.to_uint());
    }
    const auto before = f->Stats();
    if (in) {
      const bool pass = f->inbound(pkt);
      if (f->Stats().DroppedIn != before.DroppedIn + (pass ? 0 : 1)) std::abort();
      continue;
    }
    const bool pass = f->outbound(pkt, reply);
    const auto after = f->Stats();
    const auto counted = (after.DroppedOut - before.DroppedOut) + (after.DNSServed - before.DNSServed);
    if (counted != (pass ? 0u : 1u) || after.Conntrack > wgnet::conntrack::kDefaultMax) std::abort();
    if (reply) {
      // An answer comes from the resolver to this node, after zeroed headroom.
      const auto room = wgnet::vDNS::kHeadroom;
      wgnet::ipPkt p;
      if (reply->size() < room || std::any_of(reply->begin(), reply->begin() + room, [](auto b) { return b != 0; }))
        std::abort();
      if (!wgnet::parseIPv4(base::ByteView(*reply).subspan(room), p) || p.src != kResolver || p.dst != kSelf ||
          p.srcPort != 53 || after.DNSServed != before.DNSServed + 1)
        std::abort();
    }
  }
  auto [entries, truncated] = f->DrainAccessLog();
  if (entries.size() > wgnet::accessAgg::kMaxEntries || truncated < 0) std::abort();
}
