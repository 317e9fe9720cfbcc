// The IPv4 parser on packets built here and then bent out of shape, and the
// builders' layouts and checksums.
#include "ip_pkt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using wgnet::Ip4;

const Ip4 kA = boost::asio::ip::make_address_v4("10.7.0.1");
const Ip4 kB = boost::asio::ip::make_address_v4("10.7.0.2");
const base::Bytes kHello{'h', 'e', 'l', 'l', 'o'};

base::Bytes udp() { return wgnet::buildUDP(0, kA, kB, 40000, 53, kHello); }
base::Bytes tcp() { return wgnet::buildTCP(0, kA, kB, 40000, 80, 1000, 2000, wgnet::kTCPSyn, kHello); }
base::Bytes icmp(std::uint8_t type, std::size_t len = 8) {
  base::Bytes m(len);
  if (len > 0) m[0] = type;
  if (len > 1) m[1] = 3;
  if (len > 5) wgnet::putBE16(&m[4], 0x1234);
  return wgnet::buildIPv4(0, kA, kB, wgnet::kProtoICMP, m);
}

// The header's length fields after a change of the packet's size.
void setTotal(base::Bytes& b, std::size_t total) { wgnet::putBE16(&b[2], static_cast<std::uint16_t>(total)); }

// Adds `extra` bytes of IP options after the 20-byte header.
base::Bytes withOptions(base::Bytes b, std::size_t extra) {
  b.insert(b.begin() + 20, extra, std::uint8_t{1});
  b[0] = static_cast<std::uint8_t>(0x40 | (20 + extra) / 4);
  setTotal(b, b.size());
  return b;
}

TEST(IpPkt, RejectsWhatIsNotAWholeIPv4Packet) {
  struct Case {
    const char* what;
    base::Bytes pkt;
  };
  auto mut = [](base::Bytes b, const std::function<void(base::Bytes&)>& f) {
    f(b);
    return b;
  };
  const Case cases[] = {
      {"19 bytes", mut(udp(), [](auto& b) { b.resize(19); })},
      {"empty", {}},
      {"version 6", mut(udp(), [](auto& b) { b[0] = 0x65; })},
      {"header length 16", mut(udp(), [](auto& b) { b[0] = 0x44; })},
      {"header longer than the packet", mut(icmp(8, 0), [](auto& b) { b[0] = 0x46; })},
      {"total length above the buffer", mut(udp(), [](auto& b) { setTotal(b, b.size() + 1); })},
      {"total length below the header", mut(udp(), [](auto& b) { setTotal(b, 19); })},
      {"TCP data offset of 4 words", mut(tcp(), [](auto& b) { b[32] = 0x40; })},
      {"TCP data offset past the segment", mut(tcp(), [](auto& b) { b[32] = 0xF0; })},
      {"TCP segment of 19 bytes", mut(tcp(), [](auto& b) { setTotal(b, 39); })},
      {"UDP length 7", mut(udp(), [](auto& b) { wgnet::putBE16(&b[24], 7); })},
      {"UDP length past the segment", mut(udp(), [](auto& b) { wgnet::putBE16(&b[24], 14); })},
      {"UDP segment of 7 bytes", mut(udp(), [](auto& b) { setTotal(b, 27); })},
      {"ICMP of 7 bytes", icmp(8, 7)},
  };
  for (const auto& c : cases) {
    wgnet::ipPkt p;
    EXPECT_FALSE(wgnet::parseIPv4(c.pkt, p)) << c.what;
  }
}

TEST(IpPkt, ReadsTheFieldsItDecidesOn) {
  wgnet::ipPkt p;
  const auto t = tcp();
  ASSERT_TRUE(wgnet::parseIPv4(t, p));
  EXPECT_EQ(p.proto, wgnet::kProtoTCP);
  EXPECT_EQ(p.src, kA);
  EXPECT_EQ(p.dst, kB);
  EXPECT_EQ(p.srcPort, 40000);
  EXPECT_EQ(p.dstPort, 80);
  EXPECT_EQ(p.seq, 1000u);
  EXPECT_EQ(p.ack, 2000u);
  EXPECT_EQ(p.tcpFlags, wgnet::kTCPSyn);
  EXPECT_EQ(p.headerLen, 20u);
  EXPECT_EQ(p.totalLen, t.size());
  EXPECT_FALSE(p.fragment);
  EXPECT_EQ(base::Bytes(p.payload.begin(), p.payload.end()), kHello);
  EXPECT_EQ(p.segment.size(), 25u);

  const auto echo = icmp(wgnet::kICMPEchoRequest);
  ASSERT_TRUE(wgnet::parseIPv4(echo, p));
  EXPECT_EQ(p.icmpType, 8);
  EXPECT_EQ(p.icmpCode, 3);
  EXPECT_EQ(p.icmpID, 0x1234);

  // An error message has no identifier, whatever its bytes 4-5 hold.
  const auto unreachable = icmp(3);
  ASSERT_TRUE(wgnet::parseIPv4(unreachable, p));
  EXPECT_EQ(p.icmpType, 3);
  EXPECT_EQ(p.icmpCode, 3);
  EXPECT_EQ(p.icmpID, 0);

  // Another protocol: the addresses only.
  const auto gre = wgnet::buildIPv4(0, kA, kB, 47, kHello);
  ASSERT_TRUE(wgnet::parseIPv4(gre, p));
  EXPECT_EQ(p.proto, 47);
  EXPECT_EQ(p.dst, kB);
}

TEST(IpPkt, BytesPastTheLengthFieldsAreIgnored) {
  auto b = udp();
  b.insert(b.end(), {9, 9, 9});
  wgnet::ipPkt p;
  ASSERT_TRUE(wgnet::parseIPv4(b, p));
  EXPECT_EQ(p.totalLen, b.size() - 3);
  EXPECT_EQ(p.segment.size(), 13u);
  EXPECT_EQ(base::Bytes(p.payload.begin(), p.payload.end()), kHello);

  // A UDP length shorter than the segment ends the payload.
  b = udp();
  wgnet::putBE16(&b[24], 10);
  ASSERT_TRUE(wgnet::parseIPv4(b, p));
  EXPECT_EQ(base::Bytes(p.payload.begin(), p.payload.end()), (base::Bytes{'h', 'e'}));
}

TEST(IpPkt, PortsFollowIPOptions) {
  const auto b = withOptions(udp(), 4);
  wgnet::ipPkt p;
  ASSERT_TRUE(wgnet::parseIPv4(b, p));
  EXPECT_EQ(p.headerLen, 24u);
  EXPECT_EQ(p.srcPort, 40000);
  EXPECT_EQ(p.dstPort, 53);
  EXPECT_EQ(base::Bytes(p.payload.begin(), p.payload.end()), kHello);
}

TEST(IpPkt, FragmentsAreParsedNoFurtherThanTheirHeader) {
  for (const std::uint16_t frag : {0x2000, 0x0001, 0x1FFF, 0x2010}) {
    auto b = tcp();
    wgnet::putBE16(&b[6], frag);
    b[32] = 0;  // an offset that would fail if the segment were read
    wgnet::ipPkt p;
    ASSERT_TRUE(wgnet::parseIPv4(b, p)) << frag;
    EXPECT_TRUE(p.fragment);
    EXPECT_EQ(p.srcPort, 0);
    EXPECT_EQ(p.dstPort, 0);
    EXPECT_TRUE(p.segment.empty());
    EXPECT_EQ(p.dst, kB);
  }
  // Don't Fragment alone is no fragment.
  auto b = tcp();
  wgnet::putBE16(&b[6], 0x4000);
  wgnet::ipPkt p;
  ASSERT_TRUE(wgnet::parseIPv4(b, p));
  EXPECT_FALSE(p.fragment);
}

TEST(IpPkt, QuotedPacketsNeedTheirHeaderAndEightBytes) {
  wgnet::ipPkt q;
  const auto t = tcp();
  ASSERT_TRUE(wgnet::parseIPv4Prefix(base::ByteView(t).first(28), q));
  EXPECT_EQ(q.proto, wgnet::kProtoTCP);
  EXPECT_EQ(q.src, kA);
  EXPECT_EQ(q.dst, kB);
  EXPECT_EQ(q.srcPort, 40000);
  EXPECT_EQ(q.dstPort, 80);
  EXPECT_FALSE(wgnet::parseIPv4Prefix(base::ByteView(t).first(27), q));

  // The identifier whatever the ICMP type; the length fields are not read.
  auto e = icmp(3);
  setTotal(e, 500);
  ASSERT_TRUE(wgnet::parseIPv4Prefix(e, q));
  EXPECT_EQ(q.icmpType, 3);
  EXPECT_EQ(q.icmpID, 0x1234);

  const auto opt = withOptions(udp(), 8);
  EXPECT_FALSE(wgnet::parseIPv4Prefix(base::ByteView(opt).first(35), q));
  ASSERT_TRUE(wgnet::parseIPv4Prefix(base::ByteView(opt).first(36), q));
  EXPECT_EQ(q.dstPort, 53);

  auto v6 = udp();
  v6[0] = 0x65;
  EXPECT_FALSE(wgnet::parseIPv4Prefix(v6, q));
  auto shortHeader = udp();
  shortHeader[0] = 0x44;
  EXPECT_FALSE(wgnet::parseIPv4Prefix(shortHeader, q));
}

// The ones' complement sum of the 16-bit words; zero when a checksum verifies.
std::uint16_t verify(base::ByteView b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < b.size(); i += 2) sum += (std::uint32_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(IpPkt, BuildersLayOutHeadroomHeaderAndChecksums) {
  const auto b = wgnet::buildTCP(16, kA, kB, 53, 40000, 7, 8, wgnet::kTCPAck | wgnet::kTCPFin, base::Bytes{1, 2, 3});
  ASSERT_EQ(b.size(), 16u + 20 + 20 + 3);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;
  const base::ByteView pkt = base::ByteView(b).subspan(16);
  EXPECT_EQ(pkt[0], 0x45);
  EXPECT_EQ(wgnet::be16(&pkt[2]), 43);
  EXPECT_EQ(wgnet::be16(&pkt[4]), 0);  // identification
  EXPECT_EQ(pkt[6], 0x40);
  EXPECT_EQ(pkt[7], 0);
  EXPECT_EQ(pkt[8], 64);
  EXPECT_EQ(pkt[9], wgnet::kProtoTCP);
  EXPECT_EQ(verify(pkt.first(20)), 0);
  const auto seg = pkt.subspan(20);
  EXPECT_EQ(seg[12], 0x50);
  EXPECT_EQ(seg[13], wgnet::kTCPAck | wgnet::kTCPFin);
  EXPECT_EQ(wgnet::be16(&seg[14]), 8192);
  EXPECT_EQ(wgnet::be16(&seg[18]), 0);
  // An odd segment: the last byte is the high byte of its word.
  EXPECT_EQ(verify(seg, wgnet::pseudoSum(kA, kB, wgnet::kProtoTCP, seg.size())), 0);

  const auto u = wgnet::buildUDP(16, kA, kB, 53, 40000, kHello);
  const base::ByteView upkt = base::ByteView(u).subspan(16);
  EXPECT_EQ(verify(upkt.first(20)), 0);
  EXPECT_EQ(wgnet::be16(&upkt[24]), 13);
  EXPECT_EQ(wgnet::be16(&upkt[26]), 0);  // no UDP checksum
  wgnet::ipPkt p;
  ASSERT_TRUE(wgnet::parseIPv4(upkt, p));
  EXPECT_EQ(p.srcPort, 53);
  EXPECT_EQ(p.dstPort, 40000);
  EXPECT_EQ(base::Bytes(p.payload.begin(), p.payload.end()), kHello);
}

TEST(IpPkt, PseudoSumAddsHalvesUnfolded) {
  // 0xFFFF + 0xFFFF + 0x0A07 + 0x0001 + 6 + 0x10000: no folding of the carries.
  const auto s = wgnet::pseudoSum(boost::asio::ip::make_address_v4("255.255.255.255"), kA, 6, 0x10000);
  EXPECT_EQ(s, 0xFFFFu + 0xFFFF + 0x0A07 + 0x0001 + 6 + 0x10000);
}

}  // namespace
