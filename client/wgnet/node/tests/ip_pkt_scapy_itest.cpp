// The builders' checksums recomputed by scapy, which knows IPv4, TCP and UDP
// from its own code rather than from ours.
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/local_peer.hpp"
#include "ip_pkt.hpp"
#include "python_run.hpp"

namespace {

using wgnet::Ip4;

// One line per packet (hex in argv): each checksum as sent against the one
// scapy computes with the field cleared, then the fields the builders fix.
constexpr const char* kScript = R"(
import sys
from scapy.compat import raw
from scapy.layers.inet import IP, TCP, UDP
for h in sys.argv[1:]:
    b = bytes.fromhex(h)
    p = IP(b)
    q = p.copy()
    del q.chksum
    if TCP in q:
        del q[TCP].chksum
    r = IP(raw(q))
    out = ["ip", "ok" if p.chksum == r.chksum else "bad", "len", str(p.len == len(b)), "ttl", str(p.ttl),
           "flags", str(p.flags), "id", str(p.id)]
    if TCP in p:
        out += ["tcp", "ok" if p[TCP].chksum == r[TCP].chksum else "bad", "win", str(p[TCP].window),
                "flags", str(p[TCP].flags), "data", str(len(p[TCP].payload))]
    if UDP in p:
        out += ["udp", "sum", str(p[UDP].chksum), "len", str(p[UDP].len), "data", str(len(p[UDP].payload))]
    print(" ".join(out))
)";

TEST(IpPktScapy, BuiltPacketsCarryTheChecksumsScapyComputes) {
  if (fixtures::systemPython().empty()) GTEST_SKIP() << "python3 is not installed";
  std::string ignored;
  auto probe = wgtest::runPython({"-c", "import scapy.layers.inet"}, ignored);
  ASSERT_TRUE(probe) << probe.error().text();
  if (*probe != 0) GTEST_SKIP() << "python3-scapy is not installed";

  const Ip4 a = boost::asio::ip::make_address_v4("10.99.0.1");
  const Ip4 b = boost::asio::ip::make_address_v4("10.99.200.17");
  constexpr std::size_t room = 16;
  const base::Bytes dns(61, 0xA5);
  const std::vector<base::Bytes> built = {
      wgnet::buildTCP(room, a, b, 53, 51000, 0xFFFFFFF0, 1, wgnet::kTCPSyn | wgnet::kTCPAck, {}),
      wgnet::buildTCP(room, a, b, 53, 51000, 7, 8, 0x19, base::Bytes{1, 2, 3}),
      wgnet::buildTCP(room, a, b, 53, 51000, 7, 8, 0x19, dns),
      wgnet::buildTCP(room, a, b, 65535, 1, 0, 0, wgnet::kTCPAck, base::Bytes{0xFF, 0xFF, 0xFF, 0xFF}),
      wgnet::buildUDP(room, a, b, 53, 51000, dns),
      wgnet::buildUDP(room, b, a, 1, 65535, {}),
  };
  std::vector<std::string> args = {"-c", kScript};
  for (const auto& p : built) {
    std::string h;
    boost::algorithm::hex_lower(p.begin() + room, p.end(), std::back_inserter(h));
    args.push_back(h);
  }
  std::string out;
  auto rc = wgtest::runPython(args, out);
  ASSERT_TRUE(rc) << rc.error().text();
  ASSERT_EQ(*rc, 0) << out;
  const std::string head = "ip ok len True ttl 64 flags DF id 0 ";
  const std::vector<std::string> want = {
      head + "tcp ok win 8192 flags SA data 0",   head + "tcp ok win 8192 flags FPA data 3",
      head + "tcp ok win 8192 flags FPA data 61", head + "tcp ok win 8192 flags A data 4",
      head + "udp sum 0 len 69 data 61",          head + "udp sum 0 len 8 data 0",
  };
  std::istringstream lines(out);
  for (const auto& w : want) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(line, w);
  }
}

}  // namespace
