#include "ip_pkt.hpp"

#include <cstring>

namespace wgnet {
namespace {

Ip4 addrAt(const std::uint8_t* p) { return Ip4(be32(p)); }

// Adds the 16-bit big-endian words; an odd last byte is a word's high byte.
std::uint32_t sumWords(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  for (; n >= 2; p += 2, n -= 2) sum += be16(p);
  if (n == 1) sum += std::uint32_t{p[0]} << 8;
  return sum;
}

std::uint16_t foldComplement(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool parseTransport(ipPkt& p) {
  const auto seg = p.segment;
  switch (p.proto) {
    case kProtoICMP:
      if (seg.size() < 8) return false;
      p.icmpType = seg[0];
      p.icmpCode = seg[1];
      if (p.icmpType == kICMPEchoReply || p.icmpType == kICMPEchoRequest) p.icmpID = be16(&seg[4]);
      return true;
    case kProtoTCP: {
      if (seg.size() < 20 || seg[12] < 0x50) return false;
      const std::size_t off = static_cast<std::size_t>(seg[12] >> 4) * 4;
      if (off > seg.size()) return false;
      p.srcPort = be16(&seg[0]);
      p.dstPort = be16(&seg[2]);
      p.seq = be32(&seg[4]);
      p.ack = be32(&seg[8]);
      p.tcpFlags = seg[13];
      p.payload = seg.subspan(off);
      return true;
    }
    case kProtoUDP: {
      if (seg.size() < 8) return false;
      const std::size_t len = be16(&seg[4]);
      if (len < 8 || len > seg.size()) return false;
      p.srcPort = be16(&seg[0]);
      p.dstPort = be16(&seg[2]);
      p.payload = seg.subspan(8, len - 8);
      return true;
    }
    default:
      return true;
  }
}

// One allocation for the whole packet: headroom, the IPv4 header, then room
// for a segment of `segLen` bytes that the caller fills in.
base::Bytes ipv4Frame(std::size_t headroom, Ip4 src, Ip4 dst, std::uint8_t proto, std::size_t segLen) {
  base::Bytes out(headroom + 20 + segLen);
  std::uint8_t* h = out.data() + headroom;
  h[0] = 0x45;
  putBE16(h + 2, static_cast<std::uint16_t>(20 + segLen));
  h[6] = 0x40;
  h[8] = 64;
  h[9] = proto;
  putBE32(h + 12, src.to_uint());
  putBE32(h + 16, dst.to_uint());
  putBE16(h + 10, foldComplement(sumWords(h, 20, 0)));
  return out;
}

}  // namespace

bool parseIPv4(base::ByteView b, ipPkt& out) {
  out = ipPkt{};
  if (b.size() < 20 || b[0] >> 4 != 4) return false;
  const std::size_t hl = std::size_t{b[0] & 0x0Fu} * 4;
  if (hl < 20 || hl > b.size()) return false;
  const std::size_t total = be16(&b[2]);
  if (total < hl || total > b.size()) return false;
  out.headerLen = hl;
  out.totalLen = total;
  out.proto = b[9];
  out.src = addrAt(&b[12]);
  out.dst = addrAt(&b[16]);
  if ((be16(&b[6]) & 0x3FFF) != 0) {
    out.fragment = true;
    return true;
  }
  out.segment = b.subspan(hl, total - hl);
  return parseTransport(out);
}

bool parseIPv4Prefix(base::ByteView b, ipPkt& out) {
  out = ipPkt{};
  if (b.size() < 28 || b[0] >> 4 != 4) return false;
  const std::size_t hl = std::size_t{b[0] & 0x0Fu} * 4;
  if (hl < 20 || b.size() < hl + 8) return false;
  out.headerLen = hl;
  out.proto = b[9];
  out.src = addrAt(&b[12]);
  out.dst = addrAt(&b[16]);
  const std::uint8_t* t = &b[hl];
  if (out.proto == kProtoICMP) {
    out.icmpType = t[0];
    out.icmpID = be16(t + 4);
  } else if (out.proto == kProtoTCP || out.proto == kProtoUDP) {
    out.srcPort = be16(t);
    out.dstPort = be16(t + 2);
  }
  return true;
}

std::uint32_t pseudoSum(Ip4 src, Ip4 dst, std::uint8_t proto, std::size_t length) {
  const std::uint32_t s = src.to_uint(), d = dst.to_uint();
  return (s >> 16) + (s & 0xFFFF) + (d >> 16) + (d & 0xFFFF) + proto + static_cast<std::uint32_t>(length);
}

base::Bytes buildIPv4(std::size_t headroom, Ip4 src, Ip4 dst, std::uint8_t proto, base::ByteView payload) {
  auto out = ipv4Frame(headroom, src, dst, proto, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + headroom + 20, payload.data(), payload.size());
  return out;
}

base::Bytes buildUDP(std::size_t headroom, Ip4 src, Ip4 dst, std::uint16_t srcPort, std::uint16_t dstPort,
                     base::ByteView payload) {
  auto out = ipv4Frame(headroom, src, dst, kProtoUDP, 8 + payload.size());
  std::uint8_t* seg = out.data() + headroom + 20;
  putBE16(seg, srcPort);
  putBE16(seg + 2, dstPort);
  putBE16(seg + 4, static_cast<std::uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(seg + 8, payload.data(), payload.size());
  return out;
}

base::Bytes buildTCP(std::size_t headroom, Ip4 src, Ip4 dst, std::uint16_t srcPort, std::uint16_t dstPort,
                     std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, base::ByteView payload) {
  const std::size_t segLen = 20 + payload.size();
  auto out = ipv4Frame(headroom, src, dst, kProtoTCP, segLen);
  std::uint8_t* seg = out.data() + headroom + 20;
  putBE16(seg, srcPort);
  putBE16(seg + 2, dstPort);
  putBE32(seg + 4, seq);
  putBE32(seg + 8, ack);
  seg[12] = 0x50;
  seg[13] = flags;
  seg[14] = 0x20;
  if (!payload.empty()) std::memcpy(seg + 20, payload.data(), payload.size());
  putBE16(seg + 16, foldComplement(sumWords(seg, segLen, pseudoSum(src, dst, kProtoTCP, segLen))));
  return out;
}

}  // namespace wgnet
