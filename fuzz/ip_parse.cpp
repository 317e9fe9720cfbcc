// Arbitrary bytes as a TUN packet through parseIPv4, and as the packet an
// ICMP error quotes through parseIPv4Prefix. What parses must lie inside the
// input, and a parsed UDP or TCP packet built again must parse the same.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "ip_pkt.hpp"

namespace {

bool inside(base::ByteView part, base::ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void rebuilt(const wgnet::ipPkt& p) {
  base::Bytes again;
  if (p.proto == wgnet::kProtoUDP) {
    again = wgnet::buildUDP(0, p.src, p.dst, p.srcPort, p.dstPort, p.payload);
  } else if (p.proto == wgnet::kProtoTCP) {
    again = wgnet::buildTCP(0, p.src, p.dst, p.srcPort, p.dstPort, p.seq, p.ack, p.tcpFlags, p.payload);
  } else {
    return;
  }
  wgnet::ipPkt q;
  if (!wgnet::parseIPv4(again, q)) std::abort();
  if (q.src != p.src || q.dst != p.dst || q.srcPort != p.srcPort || q.dstPort != p.dstPort || q.seq != p.seq ||
      q.ack != p.ack || q.tcpFlags != p.tcpFlags || q.fragment ||
      !std::equal(q.payload.begin(), q.payload.end(), p.payload.begin(), p.payload.end()))
    std::abort();
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  wgnet::ipPkt p;
  if (wgnet::parseIPv4(in, p)) {
    if (p.headerLen < 20 || p.headerLen > p.totalLen || p.totalLen > size) std::abort();
    if (!inside(p.segment, in) || !inside(p.payload, p.segment)) std::abort();
    if (p.fragment && (!p.segment.empty() || p.srcPort != 0 || p.dstPort != 0)) std::abort();
    if (!p.fragment && p.segment.size() != p.totalLen - p.headerLen) std::abort();
    if (!p.fragment) rebuilt(p);
  }
  wgnet::ipPkt q;
  if (wgnet::parseIPv4Prefix(in, q) && (q.headerLen < 20 || size < q.headerLen + 8)) std::abort();
}
