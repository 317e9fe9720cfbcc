// A DNS message to the virtual DNS, as the payload of a datagram to its port
// 53. A reply answers exactly the one question asked, and every query that
// reads as one question gets one.
#include <algorithm>
#include <cstdlib>

#include "base/strings.hpp"
#include "dns_msg.hpp"
#include "fuzz_target.hpp"
#include "vdns_responder.hpp"

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  namespace dns = wgnet::dns;
  static const auto vdns = fuzzResponder();
  const base::ByteView msg(data, size);
  const auto out = vdns->answer(msg);

  dns::header h;
  dns::question q;
  std::size_t off = dns::kHeaderLen;
  const bool query =
      dns::readHeader(msg, h) && (h.flags & dns::kFlagQR) == 0 && h.qdCount == 1 && dns::readQuestion(msg, off, q);
  if (query != out.has_value()) std::abort();
  if (!out) return;

  dns::header r;
  dns::question rq;
  off = dns::kHeaderLen;
  if (!dns::readHeader(*out, r) || !dns::readQuestion(*out, off, rq)) std::abort();
  if (r.id != h.id || (r.flags & dns::kFlagQR) == 0 || r.qdCount != 1 || r.nsCount != 0 || r.arCount != 0) {
    std::abort();
  }
  if (rq.text != q.text || rq.type != q.type || rq.cls != q.cls) std::abort();
  const bool aa = (r.flags & dns::kFlagAA) != 0;
  if (aa != vdns->inZone(base::toLowerASCII(q.text))) std::abort();
  const int rcode = r.flags & 0x0F;
  if (rcode != dns::kNoError && rcode != dns::kNXDomain && rcode != dns::kNotImp && rcode != dns::kRefused) {
    std::abort();
  }
  if (r.anCount > 1 || (r.anCount == 1 && (rcode != dns::kNoError || off + 16 != out->size()))) std::abort();
  if (r.anCount == 0 && off != out->size()) std::abort();

  // The same message over UDP comes back as the payload of one datagram.
  const auto packet = wgnet::buildUDP(0, kFuzzClient, kFuzzResolver, 5300, 53, msg);
  wgnet::ipPkt p;
  if (!wgnet::parseIPv4(packet, p)) return;  // too long for one datagram
  const auto udp = vdns->handle(p, wgnet::vDNS::kHeadroom);
  wgnet::ipPkt rp;
  if (!udp || !wgnet::parseIPv4(base::ByteView(*udp).subspan(wgnet::vDNS::kHeadroom), rp)) std::abort();
  if (!std::equal(rp.payload.begin(), rp.payload.end(), out->begin(), out->end())) std::abort();
}
