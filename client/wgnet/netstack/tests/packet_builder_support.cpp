#include <arpa/inet.h>

#include <cstring>

#include "packet_builder.hpp"

namespace netstack::testing {

namespace {

std::uint32_t sum16(const std::uint8_t* data, std::size_t len, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// memcpy that takes the empty vectors' null data.
void copy(void* to, const void* from, std::size_t n) {
  if (n > 0) std::memcpy(to, from, n);
}

std::uint32_t addr(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;  // network order
}

}  // namespace

std::vector<std::byte> ipv4(const Ipv4Spec& ip, const std::vector<std::uint8_t>& payload) {
  const std::size_t header = 20;  // options beyond 20 bytes are left out even when ihl says more
  std::vector<std::uint8_t> p(header + payload.size());
  p[0] = static_cast<std::uint8_t>(0x40 | (ip.ihl & 0x0f));
  const auto total = static_cast<std::uint16_t>(static_cast<int>(p.size()) + ip.totalLengthDelta);
  p[2] = total >> 8;
  p[3] = total & 0xff;
  p[4] = 0x12;
  p[6] = ip.fragment >> 8;
  p[7] = ip.fragment & 0xff;
  p[8] = 64;
  p[9] = ip.protocol;
  const auto s = addr(ip.src), d = addr(ip.dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  auto check = fold(sum16(p.data(), header));
  if (ip.badChecksum) check ^= 0x5a5a;
  p[10] = check >> 8;
  p[11] = check & 0xff;
  copy(p.data() + header, payload.data(), payload.size());
  std::vector<std::byte> out(p.size());
  copy(out.data(), p.data(), p.size());
  return out;
}

std::vector<std::byte> tcp(const Ipv4Spec& ip, const TcpSpec& t, const std::vector<std::uint8_t>& data) {
  auto opts = t.options;
  while (opts.size() % 4) opts.push_back(0);
  std::vector<std::uint8_t> seg(20 + opts.size() + data.size());
  seg[0] = t.sport >> 8;
  seg[1] = t.sport & 0xff;
  seg[2] = t.dport >> 8;
  seg[3] = t.dport & 0xff;
  for (int i = 0; i < 4; ++i) {
    seg[4 + i] = static_cast<std::uint8_t>(t.seq >> (24 - 8 * i));
    seg[8 + i] = static_cast<std::uint8_t>(t.ack >> (24 - 8 * i));
  }
  const std::uint8_t offset = t.dataOffset ? t.dataOffset : static_cast<std::uint8_t>((20 + opts.size()) / 4);
  seg[12] = static_cast<std::uint8_t>(offset << 4);
  seg[13] = t.flags;
  seg[14] = t.window >> 8;
  seg[15] = t.window & 0xff;
  copy(seg.data() + 20, opts.data(), opts.size());
  copy(seg.data() + 20 + opts.size(), data.data(), data.size());
  std::uint8_t pseudo[12] = {};
  const auto s = addr(ip.src), d = addr(ip.dst);
  std::memcpy(pseudo, &s, 4);
  std::memcpy(pseudo + 4, &d, 4);
  pseudo[9] = 6;
  pseudo[10] = static_cast<std::uint8_t>(seg.size() >> 8);
  pseudo[11] = seg.size() & 0xff;
  const auto check = fold(sum16(seg.data(), seg.size(), sum16(pseudo, sizeof pseudo)));
  seg[16] = check >> 8;
  seg[17] = check & 0xff;
  return ipv4(ip, seg);
}

bool parseTcp(const std::byte* packet, std::size_t len, TcpSegment& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet);
  if (len < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (len < ihl + 20) return false;
  const auto* t = p + ihl;
  out.sport = static_cast<std::uint16_t>((t[0] << 8) | t[1]);
  out.dport = static_cast<std::uint16_t>((t[2] << 8) | t[3]);
  out.seq = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
  out.ack = (std::uint32_t{t[8]} << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
  out.flags = t[13];
  const std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  const std::size_t headers = ihl + (t[12] >> 4) * 4u;
  out.dataLen = total > headers && total <= len ? total - headers : 0;
  return true;
}

}  // namespace netstack::testing
