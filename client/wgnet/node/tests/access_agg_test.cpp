// The access log's aggregation: keys, flow counting, the per-window bounds
// and the report's order, with built packets.
#include "access_agg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace wgnet {
namespace {

using protocol::NetAccessEntry;

Ip4 ip(const std::string& text) { return boost::asio::ip::make_address_v4(text); }
const Ip4 kSelf = ip("100.64.0.1");

base::Bytes tcp(const std::string& src, std::uint16_t dport, std::uint8_t flags, std::size_t data = 0) {
  const base::Bytes payload(data, 0x61);
  return buildTCP(0, ip(src), kSelf, 40000, dport, 1, 0, flags, payload);
}
base::Bytes udp(const std::string& src, std::uint16_t dport, std::size_t data = 4) {
  const base::Bytes payload(data, 0x62);
  return buildUDP(0, ip(src), kSelf, 5353, dport, payload);
}
base::Bytes icmp(const std::string& src, std::uint8_t type) {
  const base::Bytes message = {type, 0, 0, 0, 0x12, 0x34, 0, 1};
  return buildIPv4(0, ip(src), kSelf, kProtoICMP, message);
}
base::Bytes other(const std::string& src) {
  const base::Bytes payload(12, 0);
  return buildIPv4(0, ip(src), kSelf, 47, payload);  // GRE
}

// One inbound decision, as the filter records it.
struct decision {
  base::Bytes packet;
  bool allow = false;
  std::string rule;
};

void record(accessAgg& agg, const decision& d) {
  ipPkt p;
  ASSERT_TRUE(parseIPv4(d.packet, p));
  agg.record(p, d.packet.size(), d.allow, d.rule);
}

std::int64_t sizeOf(const base::Bytes& b) { return static_cast<std::int64_t>(b.size()); }

TEST(AccessAgg, DecisionsBecomeEntries) {
  const auto syn = tcp("100.64.0.7", 22, kTCPSyn);
  const auto ack = tcp("100.64.0.7", 22, kTCPAck, 10);
  const auto synAck = tcp("100.64.0.7", 22, kTCPSyn | kTCPAck);
  const auto ping = icmp("100.64.0.8", kICMPEchoRequest);
  const auto unreachable = icmp("100.64.0.8", 3);
  const auto dgram = udp("100.64.0.9", 9999, 4);
  const auto bigDgram = udp("100.64.0.9", 9999, 40);
  const auto gre = other("100.64.0.9");
  struct row {
    const char* name;
    bool on;
    std::vector<decision> in;
    std::vector<NetAccessEntry> want;
  };
  const row rows[] = {
      {"off counts nothing", false, {{syn, true, "ssh"}, {ping, false, ""}}, {}},
      {"two connections to port 22 allowed by ssh",
       true,
       {{syn, true, "ssh"}, {syn, true, "ssh"}},
       {{"100.64.0.7", "tcp", 22, "allow", "ssh", 2, 2, 2 * sizeOf(syn)}}},
      {"segments with ACK start no flow",
       true,
       {{syn, true, "ssh"}, {ack, true, "ssh"}, {synAck, true, "ssh"}},
       {{"100.64.0.7", "tcp", 22, "allow", "ssh", 1, 3, sizeOf(syn) + sizeOf(ack) + sizeOf(synAck)}}},
      {"a denied ping", true, {{ping, false, ""}}, {{"100.64.0.8", "icmp", 0, "deny", "", 1, 1, sizeOf(ping)}}},
      {"every echo request is a flow, other ICMP is not",
       true,
       {{ping, false, ""}, {ping, false, ""}, {unreachable, false, ""}},
       {{"100.64.0.8", "icmp", 0, "deny", "", 2, 3, 2 * sizeOf(ping) + sizeOf(unreachable)}}},
      {"a UDP key is one flow however many datagrams",
       true,
       {{dgram, false, ""}, {bigDgram, false, ""}, {dgram, false, ""}},
       {{"100.64.0.9", "udp", 9999, "deny", "", 1, 3, 2 * sizeOf(dgram) + sizeOf(bigDgram)}}},
      {"other protocols have no port and start nothing",
       true,
       {{gre, false, ""}},
       {{"100.64.0.9", "other", 0, "deny", "", 0, 1, sizeOf(gre)}}},
      {"decision, rule and port each make a key",
       true,
       {{syn, true, "ssh"}, {syn, true, "admin"}, {syn, false, ""}, {tcp("100.64.0.7", 23, kTCPSyn), true, "ssh"}},
       {{"100.64.0.7", "tcp", 22, "allow", "admin", 1, 1, sizeOf(syn)},
        {"100.64.0.7", "tcp", 22, "allow", "ssh", 1, 1, sizeOf(syn)},
        {"100.64.0.7", "tcp", 22, "deny", "", 1, 1, sizeOf(syn)},
        {"100.64.0.7", "tcp", 23, "allow", "ssh", 1, 1, sizeOf(syn)}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    accessAgg agg;
    agg.setOn(r.on);
    for (const auto& d : r.in) record(agg, d);
    auto [entries, truncated] = agg.drain();
    // Equal packet counts of one source and protocol leave the order open.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
      return std::tie(a.Port, a.Decision, a.Rule) < std::tie(b.Port, b.Decision, b.Rule);
    });
    EXPECT_EQ(entries, r.want);
    EXPECT_EQ(truncated, 0);
  }
}

TEST(AccessAgg, DrainStartsANewWindow) {
  accessAgg agg;
  agg.setOn(true);
  record(agg, {tcp("100.64.0.7", 22, kTCPSyn), true, "ssh"});
  EXPECT_EQ(agg.drain().first.size(), 1u);
  const auto [entries, truncated] = agg.drain();
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(truncated, 0);
  agg.setOn(false);
  record(agg, {tcp("100.64.0.7", 22, kTCPSyn), true, "ssh"});
  EXPECT_TRUE(agg.drain().first.empty()) << "switched off again";
}

// Key i comes from 100.64.<i / 250>.<i % 250 + 1>, to port 22.
decision keyed(int i) {
  const auto src = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  return {tcp(src, 22, kTCPSyn), false, ""};
}

TEST(AccessAgg, AWindowHoldsAtMost512KeysAndCountsEveryPacketBeyond) {
  accessAgg agg;
  agg.setOn(true);
  for (int i = 0; i < 512; ++i) record(agg, keyed(i));
  record(agg, keyed(512));
  record(agg, keyed(512));
  record(agg, keyed(513));
  record(agg, keyed(0));  // a known key still counts
  auto [entries, truncated] = agg.drain();
  EXPECT_EQ(entries.size(), accessAgg::kMaxEntries);
  EXPECT_EQ(entries.front().SrcIP, "100.64.0.1");
  EXPECT_EQ(entries.front().Packets, 2);
  EXPECT_EQ(truncated, 3 + (512 - 200)) << "the packets without room and the entries cut";
  // The next window has room again.
  record(agg, keyed(513));
  std::tie(entries, truncated) = agg.drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].SrcIP, "100.64.2.14");
  EXPECT_EQ(truncated, 0);
}

TEST(AccessAgg, AReportCarriesThe200WithTheMostPackets) {
  accessAgg agg;
  agg.setOn(true);
  // Keys 50 and up get a second packet, so the first 50 are the ones cut.
  for (int i = 0; i < 250; ++i) record(agg, keyed(i));
  for (int i = 50; i < 250; ++i) record(agg, keyed(i));
  const auto [entries, truncated] = agg.drain();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(truncated, 50);
  for (const auto& e : entries) EXPECT_EQ(e.Packets, 2) << e.SrcIP;
}

TEST(AccessAgg, EntriesGoByPacketsThenBySourceTextRunIntoProtocolText) {
  accessAgg agg;
  agg.setOn(true);
  const auto times = [&](int n, const decision& d) {
    for (int i = 0; i < n; ++i) record(agg, d);
  };
  times(1, {udp("10.0.0.2", 53), false, ""});
  times(3, {udp("10.0.0.9", 53), false, ""});
  times(2, {tcp("10.0.0.2", 80, kTCPSyn), false, ""});
  times(2, {udp("10.0.0.2", 80), false, ""});
  times(2, {udp("10.0.0.1", 80), false, ""});
  times(2, {icmp("10.0.0.10", kICMPEchoRequest), false, ""});
  const auto [entries, truncated] = agg.drain();
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.SrcIP + " " + e.Proto + " " + std::to_string(e.Packets));
  // "10.0.0.10icmp" sorts before "10.0.0.1udp": the texts are compared joined.
  const std::vector<std::string> want = {"10.0.0.9 udp 3", "10.0.0.10 icmp 2", "10.0.0.1 udp 2",
                                         "10.0.0.2 tcp 2", "10.0.0.2 udp 2",   "10.0.0.2 udp 1"};
  EXPECT_EQ(order, want);
}

TEST(AccessAgg, AnEntryLeavesOutAZeroPortAndAnEmptyRule) {
  accessAgg agg;
  agg.setOn(true);
  const auto ping = icmp("100.64.0.8", kICMPEchoRequest);
  record(agg, {ping, false, ""});
  auto [entries, truncated] = agg.drain();
  const protocol::NetAccessLog log{
      .Type = "net_access_log", .WindowSec = 1, .Entries = entries, .Truncated = truncated};
  EXPECT_EQ(*base::json::encode(log),
            R"({"type":"net_access_log","window_sec":1,"entries":[{"src_ip":"100.64.0.8","proto":"icmp",)"
            R"("decision":"deny","flows":1,"packets":1,"bytes":28}]})");
}

TEST(AccessAgg, RecordsFromManyThreadsAreAllCountedAcrossDrains) {
  accessAgg agg;
  agg.setOn(true);
  const auto pkt = udp("100.64.0.9", 9999);
  ipPkt p;
  ASSERT_TRUE(parseIPv4(pkt, p));
  constexpr int kThreads = 4, kEach = 20000;
  std::int64_t packets = 0;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) agg.record(p, pkt.size(), false, {});
      });
    for (int i = 0; i < 200; ++i)
      for (const auto& e : agg.drain().first) packets += e.Packets;
  }
  for (const auto& e : agg.drain().first) packets += e.Packets;
  EXPECT_EQ(packets, std::int64_t{kThreads} * kEach);
}

}  // namespace
}  // namespace wgnet
