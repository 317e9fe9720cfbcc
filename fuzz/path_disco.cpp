// Datagrams into the path manager's handleDisco for one keyed peer, mixed
// with punches and steps of its clock. The input is a row of records: an op
// byte, a length byte, then that many bytes. The op's low two bits pick what
// happens, bits 2-4 the datagram's source:
//   0  the bytes as a datagram, as a stranger would send them;
//   1  a message sealed with the peer's key, so that authentication passes:
//      type, a time offset (signed, 4 s units around our clock), a pick byte
//      (below 0x80: the transaction id of one of our pings, so that pongs
//      can match; else the next 12 bytes are the id), then the rest;
//   2  the clock moves by the first byte times 100 ms, then a step;
//   3  a punch for the peer with the comma-separated endpoint texts.
// Checked after each record: everything sent is a discovery packet that the
// peer opens, pongs go back to the source, and route, lookupSrc and the
// snapshot agree.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixed_disco_key.hpp"
#include "fuzz_target.hpp"
#include "path_mgr.hpp"

namespace {

using namespace std::chrono_literals;

const std::array<const char*, 8> kSources = {
    "198.51.100.7:41641", "198.51.100.8:41641", "[2001:db8::7]:9",  "[::ffff:198.51.100.7]:41641",
    "127.0.0.1:5",        "169.254.1.1:5",      "203.0.113.9:6000", "198.51.100.7:0",
};
const std::string kWG = "peer";
const auto kPeerIP = *wireguard::IpAddr::parse("10.7.0.2");

std::string str(const wireguard::AddrPort& a) { return a.addr.toString() + ":" + std::to_string(a.port); }

struct sentPkt {
  wireguard::AddrPort to;
  base::Bytes pkt;
};

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  static const wgnet::DiscoKey self = fixedDiscoKey(1);
  static const wgnet::DiscoKey peer = fixedDiscoKey(2);
  static const wgnet::KeyBytes peerShared = *wgnet::discoShared(self.Pub, peer.Priv);

  wgnet::ClockReading now{base::Time::fromUnix(1'800'000'000), std::chrono::steady_clock::time_point(1h)};
  std::vector<sentPkt> sent;
  std::vector<wgnet::DiscoTxID> ours;  // our pings' ids, as the peer reads them
  wgnet::pathMgr pm(wgnet::pathMgr::Config{
      self,
      [&] { return now; },
      {},
      [&](const wireguard::AddrPort& to, base::ByteView pkt) -> base::Result<void> {
        sent.push_back({to, base::Bytes(pkt.begin(), pkt.end())});
        return {};
      },
      {},
      {},
      false,
  });
  if (!pm.setPeer(kPeerIP, kWG, peer.PubB64())) std::abort();

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const base::ByteView body(data + at + 2, len);
    at += 2 + len;
    const auto src = *wireguard::AddrPort::parse(kSources[(op >> 2) & 7]);

    switch (op & 3) {
      case 0:
        pm.handleDisco(body, src.addr, src.port);
        break;
      case 1: {
        if (body.size() < 3) break;
        base::Bytes plain{body[0]};
        const auto stamp = now.wall.unixSeconds() + static_cast<std::int8_t>(body[1]) * 4;
        for (int s = 56; s >= 0; s -= 8)
          plain.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(stamp) >> s));
        auto rest = body.subspan(3);
        if (body[2] < 0x80 && !ours.empty()) {
          const auto& id = ours[body[2] % ours.size()];
          plain.insert(plain.end(), id.begin(), id.end());
        } else {
          const auto n = std::min<std::size_t>(12, rest.size());
          plain.insert(plain.end(), rest.begin(), rest.begin() + n);
          plain.resize(21, 0);
          rest = rest.subspan(n);
        }
        plain.insert(plain.end(), rest.begin(), rest.end());
        auto pkt = wgnet::sealDiscoPlain(peerShared, peer.Pub, plain);
        if (!pkt) std::abort();
        pm.handleDisco(*pkt, src.addr, src.port);
        break;
      }
      case 2:
        now.mono += (body.empty() ? 0 : body[0]) * 100ms;
        pm.step(now);
        break;
      case 3: {
        std::vector<std::string> eps(1);
        for (auto b : body) {
          if (b == ',')
            eps.emplace_back();
          else
            eps.back().push_back(static_cast<char>(b));
        }
        pm.punch(kWG, eps);
        break;
      }
    }

    std::vector<std::string> targets;
    for (const auto& s : sent) {
      if (s.pkt.size() < wgnet::kDiscoMinPacket || s.pkt.size() > wgnet::kDiscoMaxPacket) std::abort();
      auto msg = wgnet::openDisco(peerShared, s.pkt);
      if (!msg) std::abort();
      if (msg->type == wgnet::kDiscoPing) {
        ours.push_back(msg->txid);
        targets.push_back(str(s.to));
      } else if (str(s.to) != str(wireguard::AddrPort{wgnet::unmapAddr(src.addr), src.port})) {
        std::abort();
      }
    }
    sent.clear();
    // One ping per candidate and pass, and candidates are at most 32 (a
    // keepalive adds one).
    if (targets.size() > wgnet::kMaxCandidates + 1) std::abort();
    if (ours.size() > 4096) ours.erase(ours.begin(), ours.end() - 64);

    const auto rows = pm.snapshot();
    if (rows.size() != 1 || !rows[0].HasDisco) std::abort();
    const auto direct = pm.route(kPeerIP);
    if (direct.has_value() != (rows[0].Path == "direct")) std::abort();
    if (direct) {
      if (str(*direct) != str(rows[0].Addr)) std::abort();
      // The direct address is one the peer's packets came from.
      if (pm.lookupSrc(*direct) != kPeerIP) std::abort();
    }
  }
}
