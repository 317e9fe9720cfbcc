#pragma once
// IPv4 packets built by hand for tests that feed the stack's device: valid
// checksums (so the packet reaches the parser under test) unless told.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace netstack::testing {

struct Ipv4Spec {
  std::string src = "10.77.0.9";
  std::string dst = "10.77.0.2";
  std::uint8_t protocol = 6;
  std::uint16_t fragment = 0;  // flags and offset field, host order
  std::uint8_t ihl = 5;
  int totalLengthDelta = 0;  // added to the true total length
  bool badChecksum = false;
};

struct TcpSpec {
  std::uint16_t sport = 40000, dport = 80;
  std::uint32_t seq = 1, ack = 0;
  std::uint8_t flags = 0x02;  // SYN
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> options{};  // padded to 4 bytes
  std::uint8_t dataOffset = 0;          // 0: computed
};

std::vector<std::byte> ipv4(const Ipv4Spec& ip, const std::vector<std::uint8_t>& payload);
// A TCP segment (checksum over the pseudo header of `ip`) in an IPv4 packet.
std::vector<std::byte> tcp(const Ipv4Spec& ip, const TcpSpec& t, const std::vector<std::uint8_t>& data = {});

struct TcpSegment {
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::size_t dataLen = 0;
};
// The TCP header of an IPv4 packet, when it is one.
bool parseTcp(const std::byte* packet, std::size_t len, TcpSegment& out);

}  // namespace netstack::testing
