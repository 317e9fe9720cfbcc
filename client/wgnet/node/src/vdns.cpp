#include "vdns.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstdlib>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "dns_msg.hpp"

namespace wgnet {
namespace {

constexpr std::uint16_t kDNSPort = 53;
constexpr std::uint32_t kTTL = 30;
constexpr std::size_t kMaxRecordName = 200;
constexpr std::uint8_t kTCPSynAck = kTCPSyn | kTCPAck;
constexpr std::uint8_t kTCPFinPshAck = kTCPFin | kTCPPsh | kTCPAck;

std::string trimDotsLower(std::string_view s) {
  const auto first = s.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of('.');
  return base::toLowerASCII(s.substr(first, last - first + 1));
}

std::optional<Ip4> parseIp4(const std::string& text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Adds name.zone and, with a suffix, name.suffix.zone.
template <typename Put>
void addName(const std::string& name, const std::string& zone, const std::string& suffix, Put put) {
  put(name + "." + zone);
  if (!suffix.empty()) put(name + "." + suffix + "." + zone);
}

}  // namespace

dnsNameTable DNSNames(const netmap::NetState* state) {
  dnsNameTable out;
  if (state == nullptr || !state->DNS) return out;
  const auto zone = trimDotsLower(state->DNS->Zone);
  if (zone.empty()) return out;
  const auto suffix = trimDotsLower(state->DNS->Suffix);

  auto addPeer = [&](const protocol::NetPeer& peer) {
    const auto name = trimDotsLower(peer.Name);
    if (name.empty() || name.find_first_of(". ") != std::string::npos) return;
    const auto ip = parseIp4(peer.IP);
    if (!ip) return;
    addName(name, zone, suffix, [&](std::string n) { out.insert_or_assign(std::move(n), *ip); });
  };
  addPeer(state->Self);
  for (const auto& [key, peer] : state->Peers) addPeer(peer);

  for (const auto& rec : state->DNS->Records) {
    const auto name = trimDotsLower(rec.Name);
    if (name.empty() || name.size() > kMaxRecordName || name.find_first_of(" \t") != std::string::npos) continue;
    const auto ip = parseIp4(rec.IP);
    if (!ip) continue;
    addName(name, zone, suffix, [&](std::string n) { out.try_emplace(std::move(n), *ip); });
  }
  return out;
}

vDNS::vDNS(Ip4 resolver, std::string_view zone)
    : resolver_(resolver), zone_(trimDotsLower(zone)), names_(std::make_shared<const dnsNameTable>()) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    // Sequence numbers anyone could predict would let a stranger complete
    // the exchange in the client's name: no responder without a secret.
    base::defaultLogger().error("sanal DNS icin rastgele sayi uretilemedi");
    std::abort();
  }
}

void vDNS::setNames(dnsNameTable names) { names_.store(std::make_shared<const dnsNameTable>(std::move(names))); }

bool vDNS::inZone(std::string_view name) const {
  if (name == zone_) return true;
  return name.size() > zone_.size() && name.ends_with(zone_) && name[name.size() - zone_.size() - 1] == '.';
}

std::optional<base::Bytes> vDNS::handle(const ipPkt& p, std::size_t headroom) const {
  if (p.dstPort != kDNSPort) return std::nullopt;
  if (p.proto == kProtoTCP) return handleTCP(p, headroom);
  if (p.proto != kProtoUDP) return std::nullopt;
  auto reply = answer(p.payload);
  if (!reply) return std::nullopt;
  return buildUDP(headroom, resolver_, p.src, kDNSPort, p.srcPort, *reply);
}

std::optional<base::Bytes> vDNS::answer(base::ByteView query) const {
  dns::header h;
  if (!dns::readHeader(query, h) || (h.flags & dns::kFlagQR) != 0 || h.qdCount != 1) return std::nullopt;
  dns::question q;
  std::size_t off = dns::kHeaderLen;
  if (!dns::readQuestion(query, off, q)) return std::nullopt;
  const auto name = base::toLowerASCII(q.text);

  const bool zoned = inZone(name);
  std::uint8_t rcode = dns::kNoError;
  std::optional<Ip4> addr;
  if (q.cls != dns::kClassIN && q.cls != dns::kClassANY) {
    rcode = dns::kNotImp;
  } else if (!zoned) {
    rcode = dns::kRefused;
  } else {
    const auto names = names_.load();
    const auto it = names->find(name);
    if (it == names->end()) {
      rcode = dns::kNXDomain;
    } else if (q.type == dns::kTypeA || q.type == dns::kTypeANY) {
      addr = it->second;
    }
  }

  dns::header r;
  r.id = h.id;
  r.flags = static_cast<std::uint16_t>(dns::kFlagQR | (zoned ? dns::kFlagAA : 0) | (h.flags & dns::kFlagRD) | rcode);
  r.qdCount = 1;
  r.anCount = addr ? 1 : 0;
  dns::builder b;
  b.putHeader(r);
  b.putQuestion(q);
  if (addr) b.putA(q.name, kTTL, *addr);
  return b.take();
}

std::optional<base::Bytes> vDNS::handleTCP(const ipPkt& p, std::size_t headroom) const {
  if ((p.tcpFlags & kTCPRst) != 0) return std::nullopt;
  if ((p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn) {
    return buildTCP(headroom, resolver_, p.src, kDNSPort, p.srcPort, isn(p, p.seq), p.seq + 1, kTCPSynAck, {});
  }
  const auto data = p.payload;
  if (data.size() < 2) {
    if ((p.tcpFlags & kTCPFin) == 0) return std::nullopt;
    return buildTCP(headroom, resolver_, p.src, kDNSPort, p.srcPort, p.ack, p.seq + 1, kTCPAck, {});
  }
  // Only the whole query as the first data after our SYN+ACK is answered:
  // the acknowledgement proves the client saw our initial number.
  const std::uint32_t own = isn(p, p.seq - 1);
  if (p.ack != own + 1) return std::nullopt;
  const std::size_t len = be16(data.data());
  if (len == 0 || data.size() < len + 2) return std::nullopt;
  const auto reply = answer(data.subspan(2, len));
  if (!reply) return std::nullopt;
  base::Bytes framed(2 + reply->size());
  putBE16(framed.data(), static_cast<std::uint16_t>(reply->size()));
  std::copy(reply->begin(), reply->end(), framed.begin() + 2);
  const auto ack = p.seq + static_cast<std::uint32_t>(data.size());
  return buildTCP(headroom, resolver_, p.src, kDNSPort, p.srcPort, own + 1, ack, kTCPFinPshAck, framed);
}

std::uint32_t vDNS::isn(const ipPkt& p, std::uint32_t n) const {
  std::array<std::uint8_t, 16 + 4 + 2 + 2 + 4> in{};
  std::copy(secret_.begin(), secret_.end(), in.begin());
  putBE32(&in[16], p.src.to_uint());
  putBE16(&in[20], p.srcPort);
  putBE16(&in[22], p.dstPort);
  putBE32(&in[24], n);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(in.data(), in.size(), digest.data());
  return be32(digest.data());
}

std::shared_ptr<vDNS> newVDNS(Ip4 resolver, std::string_view zone) { return std::make_shared<vDNS>(resolver, zone); }

}  // namespace wgnet
