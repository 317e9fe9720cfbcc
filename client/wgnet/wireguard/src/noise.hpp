#pragma once
// The handshake of the protocol (Noise IKpsk2 with an all-zero preshared key)
// as pure functions over message bytes, so that they are tested without a
// device. Message layouts:
//   initiation (148): type 1, 3 zero bytes, sender, ephemeral, static+tag, timestamp+tag, mac1, mac2
//   response    (92): type 2, 3 zero bytes, sender, receiver, ephemeral, empty+tag, mac1, mac2
//   cookie reply(64): type 3, 3 zero bytes, receiver, nonce(24), cookie+tag
//   transport (>=32): type 4, 3 zero bytes, receiver, counter(8), data+tag
// Indices and counters are little-endian.
#include <array>
#include <cstdint>
#include <cstring>

#include "base/time.hpp"
#include "crypto.hpp"

namespace wireguard::noise {

using crypto::Bytes32;
using crypto::Secret;

enum : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };
constexpr std::size_t kInitiationSize = 148;
constexpr std::size_t kResponseSize = 92;
constexpr std::size_t kCookieReplySize = 64;
constexpr std::size_t kTransportHeader = 16;
constexpr std::size_t kTransportMin = kTransportHeader + crypto::kTagLen;
constexpr std::size_t kInitiationMac1 = 116;
constexpr std::size_t kResponseMac1 = 60;

// BLAKE2s of the construction's name: the chaining key every handshake starts from.
const Bytes32& constructionHash();
// HASH(constructionHash || identifier): the first handshake hash before the responder's key.
const Bytes32& identifierHash();

using Tai64n = std::array<std::uint8_t, 12>;
// The wall clock as TAI64N, its nanoseconds rounded down to 2^24 ns so the
// stamp tells nothing finer about the sender's clock.
Tai64n tai64n(const base::Time& wall);
// Strictly newer, in the stamp's own big-endian order.
inline bool newer(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

struct Identity {
  Secret priv;
  Bytes32 pub{};
  bool set = false;
  static Identity of(const Secret& priv);
};

struct Handshake {
  enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated };
  State state = State::Zeroed;
  Bytes32 hash{};
  Secret chainKey;
  Secret localEphemeral;
  Bytes32 remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void clear();
};

inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
  putLe32(p, static_cast<std::uint32_t>(v));
  putLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// What a datagram claims to be from its type, reserved bytes and length
// alone; 0 for anything malformed. Nothing in it is authenticated yet.
inline std::uint8_t classify(const std::uint8_t* p, std::size_t len) {
  if (len < 4 || (p[1] | p[2] | p[3]) != 0) return 0;
  switch (p[0]) {
    case kInitiation:
      return len == kInitiationSize ? kInitiation : 0;
    case kResponse:
      return len == kResponseSize ? kResponse : 0;
    case kCookieReply:
      return len == kCookieReplySize ? kCookieReply : 0;
    case kTransport:
      return len >= kTransportMin ? kTransport : 0;
    default:
      return 0;
  }
}

// Initiator: writes the message up to mac1 (the caller adds the MACs) and
// leaves `hs` in InitiationCreated. False when a DH result is all zero.
bool createInitiation(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, std::uint32_t localIndex,
                      const Tai64n& now, std::uint8_t* msg);
// Responder: authenticates the initiator's static key and stamp. On success
// `hs` is in InitiationConsumed with the sender's index as remoteIndex.
bool consumeInitiation(const Identity& self, const std::uint8_t* msg, Bytes32& remoteStatic, Tai64n& stamp,
                       Handshake& hs);
bool createResponse(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, std::uint32_t localIndex,
                    std::uint8_t* msg);
// Initiator: `hs` must be in InitiationCreated; on success it holds the
// final chaining key and the responder's index.
bool consumeResponse(const Identity& self, const Bytes32& remoteStatic, Handshake& hs, const std::uint8_t* msg);
// Transport keys from a completed handshake; clears nothing.
void deriveKeys(const Handshake& hs, bool initiator, Secret& send, Secret& recv);

}  // namespace wireguard::noise
