#pragma once
// The IPv4 packets of the TUN interface as the filter, the access log and the
// virtual DNS see them: a parser that reads the fields they decide on in
// place, a parser for the packet an ICMP error quotes, and builders for the
// virtual DNS's answer packets. IPv4 only.
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace wgnet {

using Ip4 = boost::asio::ip::address_v4;

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

inline constexpr std::uint8_t kTCPFin = 0x01;
inline constexpr std::uint8_t kTCPSyn = 0x02;
inline constexpr std::uint8_t kTCPRst = 0x04;
inline constexpr std::uint8_t kTCPPsh = 0x08;
inline constexpr std::uint8_t kTCPAck = 0x10;

inline constexpr std::uint8_t kICMPEchoReply = 0;
inline constexpr std::uint8_t kICMPEchoRequest = 8;

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void putBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void putBE32(std::uint8_t* p, std::uint32_t v) {
  putBE16(p, static_cast<std::uint16_t>(v >> 16));
  putBE16(p + 2, static_cast<std::uint16_t>(v));
}

// A parsed packet. `payload` and `segment` point into the parsed buffer,
// which must outlive them.
struct ipPkt {
  std::uint8_t proto = 0;
  Ip4 src;
  Ip4 dst;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::size_t headerLen = 0;
  std::size_t totalLen = 0;
  bool fragment = false;  // nothing past the IPv4 header was parsed
  std::uint8_t tcpFlags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t icmpType = 0;
  std::uint8_t icmpCode = 0;
  std::uint16_t icmpID = 0;  // of an echo request or reply
  base::ByteView payload;    // TCP data, or UDP data up to the UDP length
  base::ByteView segment;    // the transport message, up to the total length
};

// False when the bytes are not an IPv4 packet whose headers fit; checksums
// are not checked.
bool parseIPv4(base::ByteView packet, ipPkt& out);
// The packet an ICMP error quotes: its IPv4 header and at least 8 bytes.
// Reads addresses, protocol, the ports or the ICMP type and identifier;
// lengths and fragmentation are not looked at since the quote is cut short.
bool parseIPv4Prefix(base::ByteView bytes, ipPkt& out);

// The TCP/UDP pseudo-header's 16-bit words added up, not folded.
std::uint32_t pseudoSum(Ip4 src, Ip4 dst, std::uint8_t proto, std::size_t length);

// Each builder returns `headroom` zero bytes followed by the packet: DF set,
// TTL 64, identification 0, no options.
base::Bytes buildIPv4(std::size_t headroom, Ip4 src, Ip4 dst, std::uint8_t proto, base::ByteView payload);
// The UDP checksum is 0 (none).
base::Bytes buildUDP(std::size_t headroom, Ip4 src, Ip4 dst, std::uint16_t srcPort, std::uint16_t dstPort,
                     base::ByteView payload);
// A 20-byte header without options and a window of 8192.
base::Bytes buildTCP(std::size_t headroom, Ip4 src, Ip4 dst, std::uint16_t srcPort, std::uint16_t dstPort,
                     std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, base::ByteView payload);

}  // namespace wgnet
