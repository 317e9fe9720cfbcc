// The filter's decisions on packets built here, both directly and through
// its device face over an in-memory TUN.
#include "filter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fakes_support.hpp"

// Allocations made while a test counts them, to hold the packet path to none.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using wgnet::Ip4;
using Bytes = base::Bytes;

Ip4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

const Ip4 kSelf = ip("10.99.0.5");
const Ip4 kResolver = ip("10.99.0.1");
const Ip4 kPeer = ip("10.99.0.7");
const Ip4 kPeer2 = ip("10.99.0.8");
const Ip4 kStranger = ip("10.99.0.9");

Bytes udp(Ip4 src, Ip4 dst, std::uint16_t sport, std::uint16_t dport, const Bytes& data = {1, 2, 3}) {
  return wgnet::buildUDP(0, src, dst, sport, dport, data);
}
Bytes tcp(Ip4 src, Ip4 dst, std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
  return wgnet::buildTCP(0, src, dst, sport, dport, 100, 0, flags, {});
}
// An ICMP message: type, code 0, no checksum, identifier, sequence 0, then `rest`.
Bytes icmp(Ip4 src, Ip4 dst, std::uint8_t type, std::uint16_t id, const Bytes& rest = {}) {
  Bytes m(8);
  m[0] = type;
  wgnet::putBE16(&m[4], id);
  m.insert(m.end(), rest.begin(), rest.end());
  return wgnet::buildIPv4(0, src, dst, wgnet::kProtoICMP, m);
}
Bytes fragment(Bytes p) {
  wgnet::putBE16(&p[6], 0x2000);
  return p;
}
// A destination unreachable that quotes the first 28 bytes of `quoted`.
Bytes unreachable(Ip4 src, Ip4 dst, const Bytes& quoted) {
  Bytes q(quoted.begin(), quoted.begin() + 28);
  auto p = icmp(src, dst, 3, 0, q);
  p[21] = 3;  // port unreachable
  return p;
}
// A DNS query with recursion desired and one question of class IN.
Bytes dnsQuery(const std::string& name, std::uint16_t type) {
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

struct Rig {
  std::shared_ptr<wgtest::MemoryTun> tun = std::make_shared<wgtest::MemoryTun>();
  std::shared_ptr<wgnet::Filter> f = wgnet::NewFilter(tun, kSelf, kResolver, "Quarno.Internal.");

  Rig() {
    f->SetPeers({kPeer2, kPeer, kPeer});
    f->SetDNSNames({{"peer.quarno.internal", kPeer}});
  }
  bool out(const Bytes& p) {
    std::optional<Bytes> reply;
    return f->outbound(p, reply);
  }
  bool in(const Bytes& p) { return f->inbound(p); }
  std::vector<protocol::NetAccessEntry> log() { return f->DrainAccessLog().first; }
};

TEST(Filter, OutboundPassesOnlyThisNodesPacketsToPeers) {
  Bytes v6(40);
  v6[0] = 0x60;
  struct Case {
    const char* what;
    Bytes pkt;
    bool pass;
    std::uint64_t droppedOut, dnsServed;
    std::size_t tracked;
  };
  const Case cases[] = {
      {"IPv6", v6, false, 1, 0, 0},
      {"malformed", Bytes(12, 0x45), false, 1, 0, 0},
      {"UDP to a peer", udp(kSelf, kPeer, 5000, 6000), true, 0, 0, 1},
      {"TCP to a peer", tcp(kSelf, kPeer2, 40000, 22, wgnet::kTCPSyn), true, 0, 0, 1},
      {"ping to a peer", icmp(kSelf, kPeer, 8, 77), true, 0, 0, 1},
      {"echo reply to a peer, untracked", icmp(kSelf, kPeer, 0, 77), true, 0, 0, 0},
      {"another protocol, untracked", wgnet::buildIPv4(0, kSelf, kPeer, 47, Bytes(4)), true, 0, 0, 0},
      {"fragment, untracked", fragment(udp(kSelf, kPeer, 5000, 6000)), true, 0, 0, 0},
      {"to an address that is no peer", udp(kSelf, kStranger, 5000, 6000), false, 1, 0, 0},
      {"to the internet", udp(kSelf, ip("192.0.2.1"), 5000, 6000), false, 1, 0, 0},
      {"from another source", udp(kStranger, kPeer, 5000, 6000), false, 1, 0, 0},
      {"ping to the resolver", icmp(kSelf, kResolver, 8, 1), false, 0, 1, 0},
      {"UDP to the resolver's port 5353", udp(kSelf, kResolver, 5000, 5353, dnsQuery("peer.quarno.internal", 1)), false,
       0, 1, 0},
      {"to the resolver from another source", udp(kStranger, kResolver, 5000, 53), false, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    std::optional<Bytes> reply;
    EXPECT_EQ(r.f->outbound(c.pkt, reply), c.pass);
    EXPECT_FALSE(reply);
    const auto s = r.f->Stats();
    EXPECT_EQ(s.DroppedOut, c.droppedOut);
    EXPECT_EQ(s.DNSServed, c.dnsServed);
    EXPECT_EQ(s.Conntrack, c.tracked);
    EXPECT_EQ(s.DroppedIn, 0u);
  }
}

TEST(Filter, PeersAreReplacedWhole) {
  Rig r;
  r.f->SetPeers({kStranger});
  EXPECT_FALSE(r.out(udp(kSelf, kPeer, 5000, 6000)));
  EXPECT_TRUE(r.out(udp(kSelf, kStranger, 5000, 6000)));
  EXPECT_FALSE(r.in(udp(kPeer, kSelf, 6000, 5000)));
}

TEST(Filter, RepliesToOwnFlowsPassWhateverTheRules) {
  Rig r;
  EXPECT_TRUE(r.out(tcp(kSelf, kPeer, 40000, 80, wgnet::kTCPSyn)));
  EXPECT_TRUE(r.in(tcp(kPeer, kSelf, 80, 40000, wgnet::kTCPSyn | wgnet::kTCPAck)));
  EXPECT_TRUE(r.out(udp(kSelf, kPeer, 5000, 6000)));
  EXPECT_TRUE(r.in(udp(kPeer, kSelf, 6000, 5000)));
  EXPECT_TRUE(r.out(icmp(kSelf, kPeer, 8, 77)));
  EXPECT_TRUE(r.in(icmp(kPeer, kSelf, 0, 77)));
  // Not the same flows: other ports, another identifier, another peer.
  EXPECT_FALSE(r.in(tcp(kPeer, kSelf, 81, 40000, wgnet::kTCPAck)));
  EXPECT_FALSE(r.in(udp(kPeer, kSelf, 6000, 5001)));
  EXPECT_FALSE(r.in(icmp(kPeer, kSelf, 0, 78)));
  EXPECT_FALSE(r.in(udp(kPeer2, kSelf, 6000, 5000)));
  EXPECT_EQ(r.f->Stats().DroppedIn, 4u);
}

TEST(Filter, NewInboundFlowsNeedARuleUntilThisNodeAnswers) {
  Rig r;
  r.f->SetAccessLog(true);
  r.f->SetRules({{"ssh", {"10.99.0.0/24"}, "tcp", "22"}, {"bad", {"10.99.0.7"}, "tcp", "0"}});
  EXPECT_TRUE(r.in(tcp(kPeer, kSelf, 50000, 22, wgnet::kTCPSyn)));
  EXPECT_TRUE(r.in(tcp(kPeer, kSelf, 50001, 22, wgnet::kTCPSyn)));
  EXPECT_FALSE(r.in(tcp(kPeer, kSelf, 50002, 23, wgnet::kTCPSyn)));
  // The answer opens a flow, so the rest of the connection passes as replies
  // even once the rule is gone, and is not logged.
  EXPECT_TRUE(r.out(tcp(kSelf, kPeer, 22, 50000, wgnet::kTCPSyn | wgnet::kTCPAck)));
  r.f->SetRules({});
  EXPECT_TRUE(r.in(tcp(kPeer, kSelf, 50000, 22, wgnet::kTCPAck)));
  EXPECT_FALSE(r.in(tcp(kPeer, kSelf, 50001, 22, wgnet::kTCPAck)));

  const auto log = r.log();
  ASSERT_EQ(log.size(), 3u);
  const auto tcpSize = static_cast<std::int64_t>(tcp(kPeer, kSelf, 1, 1, 0).size());
  EXPECT_EQ(log[0], (protocol::NetAccessEntry{"10.99.0.7", "tcp", 22, "allow", "ssh", 2, 2, 2 * tcpSize}));
  EXPECT_EQ(log[1].Decision, "deny");
  EXPECT_EQ(log[2].Decision, "deny");
  EXPECT_EQ(log[1].Port + log[2].Port, 22 + 23);
  EXPECT_EQ(r.f->Stats().DroppedIn, 2u);
}

TEST(Filter, InboundDropsWhatIsNotAWholePacketFromAPeerToThisNode) {
  Rig r;
  r.f->SetAccessLog(true);
  r.f->SetRules({{"all", {"0.0.0.0/0"}, "any", ""}});
  Bytes v6(40);
  v6[0] = 0x60;
  EXPECT_FALSE(r.in(v6));
  EXPECT_FALSE(r.in(Bytes(30, 0x45)));
  EXPECT_FALSE(r.in(fragment(udp(kPeer, kSelf, 6000, 5000))));
  EXPECT_FALSE(r.in(udp(kStranger, kSelf, 6000, 5000)));
  EXPECT_FALSE(r.in(udp(kPeer, kPeer2, 6000, 5000)));
  EXPECT_EQ(r.f->Stats().DroppedIn, 5u);
  EXPECT_TRUE(r.log().empty());  // dropped before the rules: not logged
  EXPECT_TRUE(r.in(udp(kPeer, kSelf, 6000, 5000)));
}

TEST(Filter, DenyInboundRefusesNewFlowsButNotReplies) {
  Rig r;
  r.f->SetAccessLog(true);
  r.f->SetRules({{"all", {"10.99.0.7"}, "any", ""}});
  r.f->SetDenyInbound(true);
  EXPECT_FALSE(r.in(icmp(kPeer, kSelf, 8, 5)));
  EXPECT_TRUE(r.out(icmp(kSelf, kPeer, 8, 6)));
  EXPECT_TRUE(r.in(icmp(kPeer, kSelf, 0, 6)));
  const auto log = r.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Proto, "icmp");
  EXPECT_EQ(log[0].Decision, "deny");
  EXPECT_EQ(log[0].Rule, "");
  EXPECT_EQ(log[0].Flows, 1);
  EXPECT_EQ(r.f->Stats().DroppedIn, 1u);
}

TEST(Filter, ICMPErrorsPassOnlyForTheFlowTheyQuote) {
  Rig r;
  const auto toPeer = udp(kSelf, kPeer, 5000, 6000);
  const auto toPeer2 = udp(kSelf, kPeer2, 5000, 6000);
  const auto ping = icmp(kSelf, kPeer, 8, 9);
  ASSERT_TRUE(r.out(toPeer));
  ASSERT_TRUE(r.out(toPeer2));
  ASSERT_TRUE(r.out(ping));
  struct Case {
    const char* what;
    Bytes pkt;
    bool pass;
  };
  Bytes fromOther = toPeer;
  wgnet::putBE32(&fromOther[12], kStranger.to_uint());
  Bytes cut = unreachable(kPeer, kSelf, toPeer);
  cut.resize(cut.size() - 1);
  wgnet::putBE16(&cut[2], static_cast<std::uint16_t>(cut.size()));
  Bytes timeExceeded = unreachable(kPeer, kSelf, toPeer);
  timeExceeded[20] = 11;
  Bytes redirect = unreachable(kPeer, kSelf, toPeer);
  redirect[20] = 5;
  const Case cases[] = {
      {"port unreachable for our datagram to that peer", unreachable(kPeer, kSelf, toPeer), true},
      {"time exceeded for it", timeExceeded, true},
      {"our ping quoted", unreachable(kPeer, kSelf, ping), true},
      {"quoting a datagram to another address", unreachable(kPeer, kSelf, toPeer2), false},
      {"quoting a datagram from another source", unreachable(kPeer, kSelf, fromOther), false},
      {"quoting a flow never opened", unreachable(kPeer, kSelf, udp(kSelf, kPeer, 5001, 6000)), false},
      {"a message under 28 bytes", cut, false},
      {"a redirect", redirect, false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.in(c.pkt), c.pass) << c.what;
}

TEST(Filter, SteadyTrafficAllocatesNothing) {
  Rig r;
  r.f->SetAccessLog(true);
  r.f->SetRules({{"ssh", {"10.99.0.0/24"}, "tcp", "22"}});
  // A full table of flows, and packets for new ones that evict the oldest.
  std::vector<Bytes> fill, fresh, replies, syns;
  for (std::uint16_t i = 0; i < wgnet::conntrack::kDefaultMax; ++i) fill.push_back(udp(kSelf, kPeer, 10000 + i, 53));
  for (std::uint16_t i = 0; i < 500; ++i) {
    fresh.push_back(udp(kSelf, kPeer2, 20000 + i, 53));
    replies.push_back(udp(kPeer2, kSelf, 53, 20000 + i));
    syns.push_back(tcp(kPeer, kSelf, 30000 + i, 22, wgnet::kTCPSyn));
  }
  for (const auto& p : fill) ASSERT_TRUE(r.out(p));
  ASSERT_TRUE(r.in(syns[0]));  // the access log's key exists from here on
  std::optional<Bytes> reply;
  gAllocations = 0;
  gCounting = true;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const bool sent = r.f->outbound(fresh[i], reply);
    const bool answered = r.f->inbound(replies[i]);
    const bool allowed = r.f->inbound(syns[i]);
    if (!sent || !answered || !allowed) break;
  }
  gCounting = false;
  EXPECT_EQ(gAllocations.load(), 0);
  const auto s = r.f->Stats();
  EXPECT_EQ(s.Conntrack, wgnet::conntrack::kDefaultMax);
  EXPECT_EQ(s.DroppedIn + s.DroppedOut, 0u);
}

TEST(Filter, DecisionsGoOnWhileRulesPeersAndNamesAreReplaced) {
  Rig r;
  r.f->SetAccessLog(true);
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  const auto install = [&](int i) {
    r.f->SetRules({{"all", {"10.99.0.0/24"}, i % 2 ? "udp" : "any", ""}});
    r.f->SetPeers(i % 2 ? std::vector<Ip4>{kPeer, kPeer2} : std::vector<Ip4>{kStranger, kPeer2, kPeer});
    r.f->SetDNSNames({{"peer.quarno.internal", i % 2 ? kPeer : kPeer2}});
  };
  // The packets may come before the changer's first round.
  install(0);
  std::jthread changer([&] {
    for (int i = 0; !stop; ++i) {
      install(i);
      (void)r.f->DrainAccessLog();
    }
  });
  std::atomic<int> outPassed{0}, inPassed{0};
  {
    std::jthread reader([&] {
      std::optional<Bytes> reply;
      for (int i = 0; i < kRounds; ++i)
        outPassed += r.f->outbound(udp(kSelf, kPeer, static_cast<std::uint16_t>(1000 + i % 50), 53), reply);
    });
    std::jthread writer([&] {
      for (int i = 0; i < kRounds; ++i) inPassed += r.in(udp(kPeer2, kSelf, 53, static_cast<std::uint16_t>(i)));
    });
  }
  stop = true;
  // The peers always hold both, and every rule list allows the datagrams.
  EXPECT_EQ(outPassed, kRounds);
  EXPECT_EQ(inPassed, kRounds);
  const auto s = r.f->Stats();
  EXPECT_EQ(s.DroppedIn + s.DroppedOut, 0u);
  EXPECT_EQ(s.Conntrack, 50u);
}

std::vector<std::vector<std::byte>> buffers(std::size_t n, std::size_t size) {
  return std::vector<std::vector<std::byte>>(n, std::vector<std::byte>(size));
}

Bytes at(const std::vector<std::byte>& b, std::size_t offset, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data()) + offset;
  return Bytes(p, p + n);
}

// Reads one batch through the filter into `n` buffers with `offset` of headroom.
struct ReadBatch {
  std::vector<std::vector<std::byte>> store;
  std::vector<std::size_t> sizes;
  base::Result<std::size_t> got;

  ReadBatch(wgnet::Filter& f, std::size_t n, std::size_t offset)
      : store(buffers(n, 2048)), sizes(n), got(read(f, offset)) {}
  base::Result<std::size_t> read(wgnet::Filter& f, std::size_t offset) {
    std::vector<std::span<std::byte>> spans(store.begin(), store.end());
    return f.Read(spans, sizes, offset);
  }
  Bytes packet(std::size_t i, std::size_t offset) const { return at(store[i], offset, sizes[i]); }
};

TEST(Filter, ReadPacksThePassingPacketsToTheFrontAndReadsAgainWhileNonePass) {
  const auto a = udp(kSelf, kPeer, 5000, 6000);
  const auto b = udp(kSelf, kPeer2, 5000, 6000, Bytes(900, 7));
  const auto drop = udp(kSelf, kStranger, 5000, 6000);
  struct Case {
    const char* what;
    std::vector<Bytes> injected;
    std::size_t batch, offset;
    std::vector<Bytes> read;
  };
  const Case cases[] = {
      {"one batch", {drop, a, Bytes(40, 0x60), b}, 4, 32, {a, b}},
      {"a read per packet", {drop, Bytes(3, 0), a}, 1, 16, {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    for (const auto& p : c.injected) r.tun->inject(p);
    ReadBatch batch(*r.f, c.batch, c.offset);
    ASSERT_TRUE(batch.got);
    ASSERT_EQ(*batch.got, c.read.size());
    for (std::size_t i = 0; i < c.read.size(); ++i) EXPECT_EQ(batch.packet(i, c.offset), c.read[i]);
    EXPECT_EQ(r.f->Stats().DroppedOut, 2u);
  }
}

TEST(Filter, ReadEndsWithTheDevicesErrorWhenClosed) {
  Rig r;
  r.tun->inject(udp(kSelf, kStranger, 5000, 6000));
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)r.f->Close();
  });
  ReadBatch batch(*r.f, 4, 16);
  ASSERT_FALSE(batch.got);
  EXPECT_TRUE(batch.got.error().is(tun::errClosed()));
  EXPECT_TRUE(r.tun->closed());
}

TEST(Filter, ReadAnswersDNSIntoTheDeviceAndPassesTheRest) {
  Rig r;
  const auto pass = udp(kSelf, kPeer, 5000, 6000);
  r.tun->inject(udp(kSelf, kResolver, 33000, 53, dnsQuery("PEER.quarno.internal", 1)));
  r.tun->inject(pass);
  ReadBatch batch(*r.f, 4, 16);
  ASSERT_TRUE(batch.got);
  ASSERT_EQ(*batch.got, 1u);
  EXPECT_EQ(batch.packet(0, 16), pass);
  const auto reply = r.tun->written(1s);
  ASSERT_TRUE(reply);
  wgnet::ipPkt p;
  ASSERT_TRUE(wgnet::parseIPv4(*reply, p));
  EXPECT_EQ(p.src, kResolver);
  EXPECT_EQ(p.dst, kSelf);
  EXPECT_EQ(p.srcPort, 53);
  EXPECT_EQ(p.dstPort, 33000);
  ASSERT_GE(p.payload.size(), 16u);
  EXPECT_EQ(wgnet::be16(&p.payload[0]), 0x1234);
  EXPECT_EQ(Ip4(wgnet::be32(&p.payload[p.payload.size() - 4])), kPeer);
  const auto s = r.f->Stats();
  EXPECT_EQ(s.DNSServed, 1u);
  EXPECT_EQ(s.DroppedOut, 0u);
}

TEST(Filter, WriteCountsDroppedPacketsAsWritten) {
  Rig r;
  constexpr std::size_t off = 16;
  auto framed = [](const Bytes& p) {
    std::vector<std::byte> b(off + p.size());
    std::memcpy(b.data() + off, p.data(), p.size());
    return b;
  };
  ASSERT_TRUE(r.out(udp(kSelf, kPeer, 5000, 6000)));
  const auto reply = udp(kPeer, kSelf, 6000, 5000);
  std::vector<std::vector<std::byte>> bufs = {std::vector<std::byte>(off - 1), framed(reply),
                                              framed(udp(kStranger, kSelf, 6000, 5000)), framed(reply)};
  std::vector<std::span<const std::byte>> spans(bufs.begin(), bufs.end());
  auto n = r.f->Write(spans, off);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(r.tun->writtenCount(), 2u);
  EXPECT_EQ(r.tun->written(0ms), reply);
  EXPECT_EQ(r.tun->written(0ms), reply);
  EXPECT_EQ(r.f->Stats().DroppedIn, 1u);

  // Large batches go through whole and in order.
  std::vector<std::vector<std::byte>> many;
  for (std::uint16_t i = 0; i < 300; ++i) many.push_back(framed(udp(kPeer, kSelf, 6000, 5000, {std::uint8_t(i)})));
  std::vector<std::span<const std::byte>> manySpans(many.begin(), many.end());
  n = r.f->Write(manySpans, off);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300u);
  ASSERT_EQ(r.tun->writtenCount(), 300u);
  for (std::uint16_t i = 0; i < 300; ++i) {
    const auto w = r.tun->written(0ms);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->back(), std::uint8_t(i));
  }

  // A closed device fails only a write that has something to write.
  (void)r.tun->Close();
  const auto dropped = framed(udp(kStranger, kSelf, 6000, 5000));
  const std::array<std::span<const std::byte>, 1> one{dropped};
  n = r.f->Write(one, off);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  const std::array<std::span<const std::byte>, 1> passing{bufs[1]};
  EXPECT_FALSE(r.f->Write(passing, off));
}

TEST(Filter, WithoutAResolverNothingIsAnsweredOrConsumed) {
  auto tun = std::make_shared<wgtest::MemoryTun>();
  auto f = wgnet::NewFilter(tun, kSelf, Ip4(), "quarno.internal");
  f->SetPeers({kResolver});
  f->SetDNSNames({{"peer.quarno.internal", kPeer}});
  std::optional<Bytes> reply;
  EXPECT_TRUE(f->outbound(udp(kSelf, kResolver, 33000, 53, dnsQuery("peer.quarno.internal", 1)), reply));
  EXPECT_FALSE(reply);
  EXPECT_EQ(f->Stats().DNSServed, 0u);
  EXPECT_EQ(f->MTU().value_or(0), 1420);
  EXPECT_EQ(f->Name().value_or(""), "mem0");
  EXPECT_EQ(f->BatchSize(), 8u);
}

}  // namespace
