// TCP segments to the virtual DNS's stateless responder. An even first byte
// sends the rest as a raw packet; an odd one builds a segment from the client
// to the resolver: byte 1 the flags, bytes 2..5 the sequence number, byte 6
// bit 0 the acknowledgement the responder expects (else bytes 7..10), bit 1
// port 53 (else byte 11 as the port), then the data. Every reply is one of
// the exchange's three segments, addressed back to the client.
#include <algorithm>
#include <cstdlib>

#include "fuzz_target.hpp"
#include "vdns_responder.hpp"

namespace {

constexpr std::size_t kHead = 12;

base::Bytes segment(const wgnet::vDNS& vdns, const std::uint8_t* data, std::size_t size) {
  if (size < kHead) return {};
  const std::uint32_t seq = wgnet::be32(data + 2);
  const std::uint16_t port = (data[6] & 2) != 0 ? 53 : data[11];
  std::uint32_t ack = wgnet::be32(data + 7);
  if ((data[6] & 1) != 0) {
    auto probe = wgnet::buildTCP(0, kFuzzClient, kFuzzResolver, 5300, port, seq, 0, 0, {});
    wgnet::ipPkt p;
    if (!wgnet::parseIPv4(probe, p)) std::abort();
    ack = vdns.isn(p, seq - 1) + 1;
  }
  return wgnet::buildTCP(0, kFuzzClient, kFuzzResolver, 5300, port, seq, ack, data[1],
                         base::ByteView(data + kHead, size - kHead));
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  static const auto vdns = fuzzResponder();
  if (size == 0) return;
  const base::Bytes packet = (data[0] & 1) != 0 ? segment(*vdns, data, size) : base::Bytes(data + 1, data + size);
  wgnet::ipPkt p;
  if (!wgnet::parseIPv4(packet, p)) return;
  const auto out = vdns->handle(p, wgnet::vDNS::kHeadroom);
  if (!out) return;

  wgnet::ipPkt r;
  if (!std::all_of(out->begin(), out->begin() + wgnet::vDNS::kHeadroom, [](auto b) { return b == 0; })) std::abort();
  if (!wgnet::parseIPv4(base::ByteView(*out).subspan(wgnet::vDNS::kHeadroom), r)) std::abort();
  if (p.dstPort != 53 || r.src != kFuzzResolver || r.dst != p.src || r.srcPort != 53 || r.dstPort != p.srcPort) {
    std::abort();
  }
  if (p.proto != wgnet::kProtoTCP) {
    if (r.proto != wgnet::kProtoUDP) std::abort();
    return;
  }
  if ((p.tcpFlags & wgnet::kTCPRst) != 0 || r.proto != wgnet::kProtoTCP) std::abort();
  switch (r.tcpFlags) {
    case 0x12:
      if ((p.tcpFlags & (wgnet::kTCPSyn | wgnet::kTCPAck)) != wgnet::kTCPSyn || !r.payload.empty() ||
          r.seq != vdns->isn(p, p.seq) || r.ack != p.seq + 1) {
        std::abort();
      }
      break;
    case 0x19: {
      if (p.ack != vdns->isn(p, p.seq - 1) + 1 || r.seq != p.ack || p.payload.size() < 2) std::abort();
      const std::size_t len = wgnet::be16(p.payload.data());
      if (len == 0 || p.payload.size() < len + 2) std::abort();
      const auto want = vdns->answer(p.payload.subspan(2, len));
      if (!want || r.payload.size() != 2 + want->size() || wgnet::be16(r.payload.data()) != want->size() ||
          !std::equal(want->begin(), want->end(), r.payload.begin() + 2)) {
        std::abort();
      }
      break;
    }
    case 0x10:
      if ((p.tcpFlags & wgnet::kTCPFin) == 0 || p.payload.size() >= 2 || r.seq != p.ack || r.ack != p.seq + 1) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
}
