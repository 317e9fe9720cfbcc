#pragma once
// STUN binding requests and their answers, as the direct UDP socket uses them
// to learn the address the outside world sees. Only the 20-byte request without
// attributes is ever sent; of an answer only a success response to our own
// transaction is accepted, and only its (XOR-)MAPPED-ADDRESS is read. The
// answering side (the stand-in service's responder) only needs to recognise a
// request and build the success response with XOR-MAPPED-ADDRESS.
//
// Every datagram handed in here may come from anyone: nothing is trusted beyond
// the bytes it holds, and every read is bounded by the datagram's length.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace stun {

inline constexpr std::size_t kHeaderLen = 20;
inline constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};

// Identifies one query; the caller draws it from a cryptographic random source.
using TxID = std::array<std::uint8_t, 12>;

// An IPv4 or IPv6 address and a port as an answer carries them. No
// IPv4-mapped IPv6 address is turned into IPv4 here: that is the caller's choice.
struct AddrPort {
  std::uint8_t len = 0;  // 4 or 16
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  std::span<const std::uint8_t> addr() const { return {ip.data(), len}; }
  bool is4() const { return len == 4; }
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The binding request for `id`: type 0x0001, length 0, the cookie, the id.
std::array<std::uint8_t, kHeaderLen> BindingRequest(const TxID& id);

// The header test the socket's read loop applies before any other: at least 20
// bytes, the two top bits zero, the magic cookie, and a length field that is a
// multiple of 4 and accounts for exactly the bytes after the header.
bool IsMessage(base::ByteView datagram);

// A datagram that passes IsMessage with the binding request's type, 0x0001.
bool IsBindingRequest(base::ByteView datagram);

// The binding success response to the query `id`: the header and one
// XOR-MAPPED-ADDRESS attribute carrying `mapped`, where the query came from.
std::vector<std::uint8_t> BindingSuccess(const TxID& id, const AddrPort& mapped);

// Bytes 8..19 of a datagram that passes IsMessage.
std::optional<TxID> TransactionID(base::ByteView datagram);

// The mapped address of a binding success response to the query `id`.
// XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS wherever it stands; an attribute
// whose value runs past the end voids the whole answer, even after an address.
std::optional<AddrPort> ParseBindingResponse(base::ByteView datagram, const TxID& id);

// One address attribute's value: byte 1 the family (1 IPv4, 2 IPv6), bytes 2..3
// the port, then the address; the value is exactly 8 or 20 bytes long. `xored`
// undoes XOR-MAPPED-ADDRESS's mask: the port with the cookie's top half, an
// IPv4 address with the cookie, an IPv6 address with the cookie and `id`.
std::optional<AddrPort> decodeAddr(base::ByteView value, bool xored, const TxID& id);

}  // namespace stun
