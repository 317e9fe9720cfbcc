#include "disco_packet.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/base64.hpp"

namespace wgnet {
namespace {

constexpr std::size_t kPlainHead = 21;  // type, time, transaction id
constexpr const char* kOpenFailed = "disco paketi acilamadi";

static_assert(kDiscoNonceAt - kDiscoKeyAt == crypto_box_PUBLICKEYBYTES);
static_assert(kDiscoBoxAt - kDiscoNonceAt == crypto_secretbox_NONCEBYTES);
static_assert(crypto_box_BEFORENMBYTES == 32 && crypto_secretbox_KEYBYTES == 32);

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without it the random source is not set up: a broken installation.
    if (sodium_init() < 0) std::abort();
  });
}

void putBigEndian64(base::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t bigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Address bytes (none, 4, 16, or 16 and a zone's name), then the port
// little-endian; nullopt when the bytes are not such a form.
std::optional<discoSource> decodeSource(base::ByteView b) {
  if (b.size() < 2) return std::nullopt;
  const auto addr = b.first(b.size() - 2);
  discoSource s;
  s.port = static_cast<std::uint16_t>(b[b.size() - 2] | (b[b.size() - 1] << 8));
  if (addr.size() == 4) {
    s.addr = wireguard::IpAddr::v4(addr.first<4>());
  } else if (addr.size() >= 16) {
    s.addr = wireguard::IpAddr::v6(addr.first<16>());
    s.zone.assign(base::asText(addr.subspan(16)));
  } else if (!addr.empty()) {
    return std::nullopt;
  }
  // An empty address decodes, to no address: nothing was observed.
  if (!s.valid()) return discoSource{};
  return s;
}

}  // namespace

std::optional<discoHeader> peekDisco(base::ByteView datagram) {
  if (datagram.size() < kDiscoMinPacket || datagram.size() > kDiscoMaxPacket) return std::nullopt;
  if (!std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), datagram.begin())) return std::nullopt;
  discoHeader h;
  std::copy_n(datagram.begin() + kDiscoKeyAt, h.sender.size(), h.sender.begin());
  std::copy_n(datagram.begin() + kDiscoNonceAt, h.nonce.size(), h.nonce.begin());
  return h;
}

std::pair<KeyBytes, bool> decodeDiscoPub(std::string_view text) {
  auto raw = base::decodeBase64(text);
  if (!raw || raw->size() != KeyBytes{}.size()) return {KeyBytes{}, false};
  KeyBytes key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return {key, true};
}

std::optional<KeyBytes> discoShared(const KeyBytes& peerPub, const KeyBytes& ownPriv) {
  initSodium();
  KeyBytes shared{};
  if (crypto_box_beforenm(shared.data(), peerPub.data(), ownPriv.data()) != 0) return std::nullopt;
  return shared;
}

base::Bytes discoPlain(const discoMsg& msg) {
  base::Bytes plain;
  plain.reserve(kPlainHead + 16 + msg.src.zone.size() + 2);
  plain.push_back(msg.type);
  putBigEndian64(plain, static_cast<std::uint64_t>(msg.time.unixSeconds()));
  plain.insert(plain.end(), msg.txid.begin(), msg.txid.end());
  if (msg.type == kDiscoPong && msg.src.valid()) {
    const auto addr = msg.src.addr.bytes();
    plain.insert(plain.end(), addr.begin(), addr.end());
    if (!msg.src.addr.is4()) plain.insert(plain.end(), msg.src.zone.begin(), msg.src.zone.end());
    plain.push_back(static_cast<std::uint8_t>(msg.src.port));
    plain.push_back(static_cast<std::uint8_t>(msg.src.port >> 8));
  }
  return plain;
}

base::Result<base::Bytes> sealDiscoPlain(const KeyBytes& shared, const KeyBytes& ownPub, base::ByteView plain) {
  initSodium();
  base::Bytes out(kDiscoBoxAt + crypto_secretbox_MACBYTES + plain.size());
  std::copy(kDiscoMagic.begin(), kDiscoMagic.end(), out.begin());
  std::copy(ownPub.begin(), ownPub.end(), out.begin() + kDiscoKeyAt);
  std::uint8_t* nonce = out.data() + kDiscoNonceAt;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  if (crypto_secretbox_easy(out.data() + kDiscoBoxAt, plain.data(), plain.size(), nonce, shared.data()) != 0) {
    return base::fail("secretbox refused the discovery message");
  }
  return out;
}

base::Result<base::Bytes> sealDisco(const KeyBytes& shared, const DiscoKey& own, const discoMsg& msg) {
  return sealDiscoPlain(shared, own.Pub, discoPlain(msg));
}

base::Result<discoMsg> openDisco(const KeyBytes& shared, base::ByteView packet) {
  if (packet.size() < kDiscoBoxAt + crypto_secretbox_MACBYTES) return base::fail(kOpenFailed);
  initSodium();
  const auto box = packet.subspan(kDiscoBoxAt);
  base::Bytes plain(box.size() - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), packet.data() + kDiscoNonceAt, shared.data()) !=
      0) {
    return base::fail(kOpenFailed);
  }
  if (plain.size() < kPlainHead || (plain[0] != kDiscoPing && plain[0] != kDiscoPong)) return base::fail(kOpenFailed);
  discoMsg msg;
  msg.type = plain[0];
  msg.time = base::Time::fromUnix(static_cast<std::int64_t>(bigEndian64(plain.data() + 1)));
  std::copy_n(plain.begin() + 9, msg.txid.size(), msg.txid.begin());
  if (plain.size() > kPlainHead) {
    msg.src = decodeSource(base::ByteView(plain).subspan(kPlainHead)).value_or(discoSource{});
  }
  return msg;
}

}  // namespace wgnet
