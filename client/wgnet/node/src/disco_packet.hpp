#pragma once
// Discovery packets: the sealed pings and pongs that peers send each other
// over the direct socket to find and verify direct paths.
//
// Wire form: the magic "QNdisc" 0x01, the sender's discovery public key, a
// 24-byte random nonce, then the secretbox (authenticator first) of the plain
// message under the two nodes' shared discovery key. Plain message: type,
// Unix seconds as a signed big-endian 64-bit number, the 12-byte transaction
// id and, in a pong only, the address the ping was seen from (address bytes,
// an IPv6 zone's name, then the port little-endian).
//
// Stateless: sealing and opening may run on any thread at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "wgnet/keys.hpp"
#include "wireguard/addr.hpp"

namespace wgnet {

inline constexpr std::array<std::uint8_t, 7> kDiscoMagic{'Q', 'N', 'd', 'i', 's', 'c', 0x01};
inline constexpr std::size_t kDiscoKeyAt = 7;     // the sender's discovery public key
inline constexpr std::size_t kDiscoNonceAt = 39;  // the nonce
inline constexpr std::size_t kDiscoBoxAt = 63;    // the secretbox
// What the socket hands on as a discovery packet.
inline constexpr std::size_t kDiscoMinPacket = 100;
inline constexpr std::size_t kDiscoMaxPacket = 512;

inline constexpr std::uint8_t kDiscoPing = 1;
inline constexpr std::uint8_t kDiscoPong = 2;

using DiscoNonce = std::array<std::uint8_t, 24>;
using DiscoTxID = std::array<std::uint8_t, 12>;

// The address and port a pong's sender saw the ping come from. An invalid
// `addr` means none: a ping, or a pong whose address did not decode.
struct discoSource {
  wireguard::IpAddr addr;
  std::string zone;  // an IPv6 zone's name; empty without one
  std::uint16_t port = 0;

  bool valid() const { return addr.valid(); }
  friend bool operator==(const discoSource&, const discoSource&) = default;
};

struct discoMsg {
  std::uint8_t type = 0;
  base::Time time;  // travels as whole Unix seconds
  DiscoTxID txid{};
  discoSource src;
};

// What a receiver reads before opening: the sender's key names the peer whose
// shared key opens the box, and the nonce goes to the replay cache.
struct discoHeader {
  KeyBytes sender{};
  DiscoNonce nonce{};
};
// The header of a datagram that is a discovery packet (100 to 512 bytes that
// begin with the magic); none for any other datagram.
std::optional<discoHeader> peekDisco(base::ByteView datagram);

// The peer's discovery key from its Base64 text: exactly 32 bytes, else not
// ok and an all-zero key.
std::pair<KeyBytes, bool> decodeDiscoPub(std::string_view text);

// The box precomputation of the peer's discovery public key and our private
// key, the same on both ends. None for a key libsodium refuses (a low-order
// point such as all zeros): such a peer has no usable shared key.
std::optional<KeyBytes> discoShared(const KeyBytes& peerPub, const KeyBytes& ownPriv);

// The plain message: a pong's source is written only when it is valid.
base::Bytes discoPlain(const discoMsg& msg);

// Seals `plain` behind our public key and a fresh random nonce.
base::Result<base::Bytes> sealDiscoPlain(const KeyBytes& shared, const KeyBytes& ownPub, base::ByteView plain);

base::Result<base::Bytes> sealDisco(const KeyBytes& shared, const DiscoKey& own, const discoMsg& msg);

// Fails with "disco paketi acilamadi" unless the box opens under `shared` to a
// ping or pong of at least 21 bytes. A pong's source that does not decode is
// left invalid; the message is still accepted.
base::Result<discoMsg> openDisco(const KeyBytes& shared, base::ByteView packet);

}  // namespace wgnet
