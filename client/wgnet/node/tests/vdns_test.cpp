// The virtual DNS: answers to queries, the packets that carry them over UDP
// and TCP, and the name table made from a network map.
#include "vdns.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "dns_wire.hpp"

namespace {

using namespace wgnet;
using wgnet::testing::dnsQuery;
using wgnet::testing::lengthPrefixed;
using wgnet::testing::queryShape;
using wgnet::testing::replyAnswers;
using wgnet::testing::replyCode;
using wgnet::testing::replyFlags;
using wgnet::testing::wireName;

Ip4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }

const Ip4 kResolver = ip("10.99.0.1");
const Ip4 kClient = ip("10.99.0.7");
const Ip4 kAlpha = ip("10.99.0.2");
constexpr std::uint16_t kClientPort = 40000;
constexpr std::uint16_t kTypeA = 1, kTypeTXT = 16, kTypeAAAA = 28, kTypeANY = 255;
constexpr std::uint16_t kClassIN = 1, kClassCH = 3, kClassANY = 255;

std::shared_ptr<vDNS> responder() {
  auto d = newVDNS(kResolver, "quarno.internal");
  d->setNames({{"alpha.quarno.internal", kAlpha}});
  return d;
}

// A packet from the client with the buffer its parsed view points into.
struct packet {
  base::Bytes bytes;
  ipPkt p;
};

packet parsed(base::Bytes bytes, std::size_t headroom = 0) {
  packet out{std::move(bytes), {}};
  if (!parseIPv4(base::ByteView(out.bytes).subspan(headroom), out.p)) throw std::runtime_error("not parsed");
  return out;
}

packet udpQuery(base::ByteView query, std::uint16_t port = 53) {
  return parsed(buildUDP(0, kClient, kResolver, kClientPort, port, query));
}

packet tcpSegment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, base::ByteView data = {},
                  std::uint16_t port = 53) {
  return parsed(buildTCP(0, kClient, kResolver, kClientPort, port, seq, ack, flags, data));
}

// A reply packet: its headroom is zero and it goes from the resolver's port
// 53 to the client's port.
packet reply(const std::optional<base::Bytes>& out, std::uint8_t proto) {
  if (!out) throw std::runtime_error("no reply");
  EXPECT_TRUE(std::all_of(out->begin(), out->begin() + vDNS::kHeadroom, [](auto b) { return b == 0; }));
  auto r = parsed(*out, vDNS::kHeadroom);
  EXPECT_EQ(r.p.proto, proto);
  EXPECT_EQ(r.p.src, kResolver);
  EXPECT_EQ(r.p.dst, kClient);
  EXPECT_EQ(r.p.srcPort, 53);
  EXPECT_EQ(r.p.dstPort, kClientPort);
  return r;
}

base::Bytes concat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VDNSAnswer, AKnownNameIsAnsweredWithTheQuestionAsAskedAndAPointerToIt) {
  const auto query = dnsQuery("Alpha.QUARNO.internal", kTypeA, kClassIN, {.id = 0x1234, .flags = 0x0100});
  const auto out = responder()->answer(query);
  ASSERT_TRUE(out);
  const base::Bytes head = {0x12, 0x34, 0x85, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  const base::Bytes typeClass = {0, 1, 0, 1};
  const base::Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 99, 0, 2};
  EXPECT_EQ(*out, concat({head, wireName("Alpha.QUARNO.internal"), typeClass, record}));
}

TEST(VDNSAnswer, ResponseCodeAuthorityAndAnswerFollowTheNameClassAndType) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint16_t cls;
    std::uint16_t flags;  // of the query
    std::uint16_t want;   // flags of the reply
    std::uint16_t answers;
  };
  const Case cases[] = {
      {"alpha.quarno.internal", kTypeA, kClassIN, 0x0100, 0x8500, 1},
      {"ALPHA.quarno.INTERNAL", kTypeANY, kClassIN, 0x0100, 0x8500, 1},
      {"alpha.quarno.internal", kTypeA, kClassANY, 0x0000, 0x8400, 1},
      // RA, AD and CD are never set, the opcode always 0, RD only when asked.
      {"alpha.quarno.internal", kTypeA, kClassIN, 0x0130, 0x8500, 1},
      {"alpha.quarno.internal", kTypeA, kClassIN, 0x2800, 0x8400, 1},
      {"alpha.quarno.internal", kTypeAAAA, kClassIN, 0x0100, 0x8500, 0},
      {"alpha.quarno.internal", kTypeTXT, kClassIN, 0x0100, 0x8500, 0},
      {"nobody.quarno.internal", kTypeA, kClassIN, 0x0100, 0x8503, 0},
      {"quarno.internal", kTypeA, kClassIN, 0x0100, 0x8503, 0},
      {"a.b.alpha.quarno.internal", kTypeA, kClassIN, 0x0100, 0x8503, 0},
      {"example.com", kTypeA, kClassIN, 0x0100, 0x8105, 0},
      {"alphaquarno.internal", kTypeA, kClassIN, 0x0100, 0x8105, 0},
      {"internal", kTypeA, kClassIN, 0x0100, 0x8105, 0},
      {"", kTypeA, kClassIN, 0x0100, 0x8105, 0},
      {"alpha.quarno.internal", kTypeA, kClassCH, 0x0100, 0x8504, 0},
      {"example.com", kTypeA, kClassCH, 0x0000, 0x8004, 0},
  };
  const auto dns = responder();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " type " << c.type << " class " << c.cls);
    const auto out = dns->answer(dnsQuery(c.name, c.type, c.cls, {.flags = c.flags}));
    ASSERT_TRUE(out);
    EXPECT_EQ(replyFlags(*out), c.want);
    EXPECT_EQ(replyAnswers(*out), c.answers);
    // The question goes back as asked.
    const auto q = dnsQuery(c.name, c.type, c.cls, {.flags = c.flags});
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), out->begin() + 12));
  }
}

TEST(VDNSAnswer, MalformedQueriesAndResponsesGetNoReply) {
  const auto good = dnsQuery("alpha.quarno.internal", kTypeA);
  auto cut = [&](std::size_t n) { return base::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  const base::Bytes selfPointer = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  const base::Bytes reservedLabel = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0, 0, 1, 0, 1};
  const base::Bytes dottedLabel = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 'b', 0, 0, 1, 0, 1};
  struct Case {
    const char* what;
    base::Bytes msg;
  };
  const Case cases[] = {
      {"empty", {}},
      {"inside the header", cut(11)},
      {"header only", cut(12)},
      {"inside the name", cut(20)},
      {"inside the class", cut(good.size() - 1)},
      {"a response", dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.flags = 0x8100})},
      {"no question", dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.qdCount = 0})},
      {"two questions", dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.qdCount = 2}, good)},
      {"a pointer to itself", selfPointer},
      {"a reserved label type", reservedLabel},
      {"a dot inside a label", dottedLabel},
  };
  const auto dns = responder();
  for (const auto& c : cases) EXPECT_FALSE(dns->answer(c.msg)) << c.what;
}

TEST(VDNSAnswer, BytesAndRecordsAfterTheQuestionAreIgnored) {
  // An EDNS OPT record in the additional section, then stray bytes.
  const base::Bytes opt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const auto query = dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.arCount = 1}, opt);
  const auto plain = responder()->answer(dnsQuery("alpha.quarno.internal", kTypeA));
  const auto out = responder()->answer(query);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, *plain);
}

TEST(VDNSAnswer, TheZoneIsTrimmedOfDotsAndLowerCasedAndNamesAreReplacedWhole) {
  auto dns = newVDNS(kResolver, "..Quarno.Internal.");
  EXPECT_EQ(dns->zone(), "quarno.internal");
  EXPECT_TRUE(dns->inZone("quarno.internal"));
  EXPECT_TRUE(dns->inZone("x.quarno.internal"));
  EXPECT_FALSE(dns->inZone("xquarno.internal"));
  EXPECT_EQ(replyCode(*dns->answer(dnsQuery("alpha.quarno.internal", kTypeA))), 3);

  dns->setNames({{"alpha.quarno.internal", kAlpha}});
  EXPECT_EQ(replyCode(*dns->answer(dnsQuery("alpha.quarno.internal", kTypeA))), 0);
  dns->setNames({{"beta.quarno.internal", kAlpha}});
  EXPECT_EQ(replyCode(*dns->answer(dnsQuery("alpha.quarno.internal", kTypeA))), 3);
  EXPECT_EQ(replyCode(*dns->answer(dnsQuery("beta.quarno.internal", kTypeA))), 0);
}

TEST(VDNSUDP, AQueryToPort53IsAnsweredFromTheResolverAfterTheHeadroom) {
  const auto dns = responder();
  const auto query = dnsQuery("alpha.quarno.internal", kTypeA);
  const auto out = dns->handle(udpQuery(query).p, vDNS::kHeadroom);
  const auto r = reply(out, kProtoUDP);
  const auto want = dns->answer(query);
  EXPECT_TRUE(std::equal(r.p.payload.begin(), r.p.payload.end(), want->begin(), want->end()));
}

TEST(VDNSUDP, OtherPortsProtocolsAndUnanswerableQueriesGetNothing) {
  const auto dns = responder();
  const auto query = dnsQuery("alpha.quarno.internal", kTypeA);
  EXPECT_FALSE(dns->handle(udpQuery(query, 5353).p, vDNS::kHeadroom));
  EXPECT_FALSE(dns->handle(udpQuery(dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.flags = 0x8000})).p, 16));
  const base::Bytes echo = {8, 0, 0, 0, 0, 1, 0, 1};
  EXPECT_FALSE(dns->handle(parsed(buildIPv4(0, kClient, kResolver, kProtoICMP, echo)).p, 16));
  // A first fragment of a datagram to port 53: its ports are never read.
  auto frag = buildUDP(0, kClient, kResolver, kClientPort, 53, query);
  frag[6] |= 0x20;
  EXPECT_FALSE(dns->handle(parsed(frag).p, 16));
}

class VDNSTCP : public ::testing::Test {
 protected:
  // A client sequence number close to the wrap, so the exchange crosses it.
  static constexpr std::uint32_t kSeq = 0xFFFFFFF0;
  std::shared_ptr<vDNS> dns = responder();
  base::Bytes query = dnsQuery("Alpha.quarno.internal", kTypeA);
  base::Bytes framed = lengthPrefixed(query);

  std::uint32_t ownISN() { return dns->isn(tcpSegment(kTCPSyn, kSeq, 0).p, kSeq); }
  std::optional<base::Bytes> send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, base::ByteView data = {},
                                  std::uint16_t port = 53) {
    return dns->handle(tcpSegment(flags, seq, ack, data, port).p, vDNS::kHeadroom);
  }
};

TEST_F(VDNSTCP, HandshakeQueryAndCloseGoThroughThreeSegments) {
  const auto synAck = reply(send(kTCPSyn, kSeq, 0), kProtoTCP);
  EXPECT_EQ(synAck.p.tcpFlags, 0x12);
  EXPECT_EQ(synAck.p.seq, ownISN());
  EXPECT_EQ(synAck.p.ack, kSeq + 1);
  EXPECT_TRUE(synAck.p.payload.empty());

  const auto answer = reply(send(kTCPAck | kTCPPsh, kSeq + 1, synAck.p.seq + 1, framed), kProtoTCP);
  EXPECT_EQ(answer.p.tcpFlags, 0x19);
  EXPECT_EQ(answer.p.seq, synAck.p.seq + 1);
  EXPECT_EQ(answer.p.ack, kSeq + 1 + static_cast<std::uint32_t>(framed.size()));
  const auto want = lengthPrefixed(*dns->answer(query));
  EXPECT_TRUE(std::equal(answer.p.payload.begin(), answer.p.payload.end(), want.begin(), want.end()));

  const std::uint32_t clientFin = kSeq + 1 + static_cast<std::uint32_t>(framed.size());
  const std::uint32_t ourFin = answer.p.seq + static_cast<std::uint32_t>(want.size());
  const auto finAck = reply(send(kTCPFin | kTCPAck, clientFin, ourFin + 1), kProtoTCP);
  EXPECT_EQ(finAck.p.tcpFlags, 0x10);
  EXPECT_EQ(finAck.p.seq, ourFin + 1);
  EXPECT_EQ(finAck.p.ack, clientFin + 1);
}

TEST_F(VDNSTCP, SegmentsOutsideTheExchangeGetNothing) {
  const std::uint32_t own = ownISN();
  const std::size_t half = framed.size() / 2;
  const base::Bytes first(framed.begin(), framed.begin() + static_cast<std::ptrdiff_t>(half));
  const base::Bytes second(framed.begin() + static_cast<std::ptrdiff_t>(half), framed.end());
  const base::Bytes zeroLength = {0, 0, 1, 2};
  struct Case {
    const char* what;
    std::uint8_t flags;
    std::uint32_t seq;
    std::uint32_t ack;
    base::Bytes data;
  };
  const Case cases[] = {
      {"a reset", kTCPRst, kSeq + 1, own + 1, {}},
      {"a reset with SYN", kTCPRst | kTCPSyn, kSeq, 0, {}},
      {"a reset with the query", kTCPRst | kTCPAck, kSeq + 1, own + 1, framed},
      {"a bare ACK", kTCPAck, kSeq + 1, own + 1, {}},
      {"one byte of data", kTCPAck | kTCPPsh, kSeq + 1, own + 1, {0}},
      {"an acknowledgement one short", kTCPAck, kSeq + 1, own, framed},
      {"an acknowledgement one over", kTCPAck, kSeq + 1, own + 2, framed},
      {"the first half of a split query", kTCPAck | kTCPPsh, kSeq + 1, own + 1, first},
      {"the second half of a split query", kTCPAck | kTCPPsh, kSeq + 1 + static_cast<std::uint32_t>(half), own + 1,
       second},
      {"a query after other data", kTCPAck | kTCPPsh, kSeq + 6, own + 1, framed},
      {"a length of zero", kTCPAck | kTCPPsh, kSeq + 1, own + 1, zeroLength},
      {"a query that is a response", kTCPAck | kTCPPsh, kSeq + 1, own + 1,
       lengthPrefixed(dnsQuery("alpha.quarno.internal", kTypeA, kClassIN, {.flags = 0x8000}))},
  };
  for (const auto& c : cases) EXPECT_FALSE(send(c.flags, c.seq, c.ack, c.data)) << c.what;
  EXPECT_FALSE(send(kTCPSyn, kSeq, 0, {}, 5353)) << "a SYN to port 5353";
}

TEST_F(VDNSTCP, BytesAfterTheQueryAreAcknowledgedButNotRead) {
  const std::uint32_t own = ownISN();
  auto data = framed;
  data.insert(data.end(), {0xDE, 0xAD});
  const auto r = reply(send(kTCPAck | kTCPPsh, kSeq + 1, own + 1, data), kProtoTCP);
  EXPECT_EQ(r.p.ack, kSeq + 1 + static_cast<std::uint32_t>(data.size()));
  EXPECT_EQ(r.p.payload.size(), 2 + dns->answer(query)->size());
}

TEST_F(VDNSTCP, InitialNumbersDependOnTheClientBothPortsTheNumberAndTheSecret) {
  const auto base = tcpSegment(kTCPSyn, kSeq, 0);
  const std::uint32_t n = dns->isn(base.p, 7);
  EXPECT_EQ(dns->isn(base.p, 7), n);
  EXPECT_NE(dns->isn(base.p, 8), n);
  auto other = base.p;
  other.src = ip("10.99.0.8");
  EXPECT_NE(dns->isn(other, 7), n);
  other = base.p;
  other.srcPort = kClientPort + 1;
  EXPECT_NE(dns->isn(other, 7), n);
  other = base.p;
  other.dstPort = 54;
  EXPECT_NE(dns->isn(other, 7), n);
  // The other responder answers the same SYN with another number, and does
  // not accept the query meant for this one.
  const auto next = responder();
  EXPECT_NE(next->isn(base.p, 7), n);
  const std::uint32_t own = ownISN();
  EXPECT_FALSE(next->handle(tcpSegment(kTCPAck | kTCPPsh, kSeq + 1, own + 1, framed).p, 16));
}

// The name table of a map.
protocol::NetPeer peer(const char* name, const char* addr) {
  protocol::NetPeer p;
  p.Name = name;
  p.IP = addr;
  return p;
}

netmap::NetState mapWith(protocol::NetDNS dns, protocol::NetPeer self, std::vector<protocol::NetPeer> peers) {
  netmap::NetState st;
  st.DNS = std::move(dns);
  st.Self = std::move(self);
  for (std::size_t i = 0; i < peers.size(); ++i) st.Peers["key" + std::to_string(i)] = std::move(peers[i]);
  return st;
}

TEST(DNSNames, TheNodeAndPeersAreNamedUnderTheZoneWhenTheirNameIsOneLabel) {
  const auto st = mapWith({.Zone = ".Quarno.Internal."}, peer("Self", "10.99.0.5"),
                          {peer("..Alpha..", "10.99.0.2"), peer("has.dot", "10.99.0.3"), peer("has blank", "10.99.0.4"),
                           peer("", "10.99.0.6"), peer("...", "10.99.0.6"), peer("v6", "fd00::1"),
                           peer("garbage", "10.99.0"), peer("mapped", "::ffff:10.99.0.9")});
  const dnsNameTable want = {{"self.quarno.internal", ip("10.99.0.5")}, {"alpha.quarno.internal", kAlpha}};
  EXPECT_EQ(DNSNames(&st), want);
}

TEST(DNSNames, RecordsMayHoldDotsAndNeverReplaceAnEntry) {
  const std::string longest(200, 'r');
  const auto st = mapWith({.Zone = "quarno.internal",
                           .Records = {{"alpha", "10.99.0.40"},
                                       {"Db.Office", "10.99.0.41"},
                                       {"db.office.", "10.99.0.42"},
                                       {longest, "10.99.0.43"},
                                       {longest + "r", "10.99.0.44"},
                                       {"has blank", "10.99.0.45"},
                                       {"has\ttab", "10.99.0.46"},
                                       {"v6", "fd00::2"},
                                       {"..", "10.99.0.47"}}},
                          {}, {peer("alpha", "10.99.0.2")});
  const dnsNameTable want = {{"alpha.quarno.internal", kAlpha},
                             {"db.office.quarno.internal", ip("10.99.0.41")},
                             {longest + ".quarno.internal", ip("10.99.0.43")}};
  EXPECT_EQ(DNSNames(&st), want);
}

TEST(DNSNames, ASuffixNamesEveryEntryTwice) {
  const auto st = mapWith({.Zone = "quarno.internal", .Suffix = ".Office.", .Records = {{"printer", "10.99.0.50"}}}, {},
                          {peer("alpha", "10.99.0.2")});
  const dnsNameTable want = {{"alpha.quarno.internal", kAlpha},
                             {"alpha.office.quarno.internal", kAlpha},
                             {"printer.quarno.internal", ip("10.99.0.50")},
                             {"printer.office.quarno.internal", ip("10.99.0.50")}};
  EXPECT_EQ(DNSNames(&st), want);
}

TEST(DNSNames, NoStateNoDNSOrNoZoneGiveNoNames) {
  EXPECT_TRUE(DNSNames(nullptr).empty());
  auto st = mapWith({.Zone = "quarno.internal"}, peer("self", "10.99.0.5"), {});
  st.DNS.reset();
  EXPECT_TRUE(DNSNames(&st).empty());
  st.DNS = protocol::NetDNS{.Zone = "..", .Records = {{"printer", "10.99.0.50"}}};
  EXPECT_TRUE(DNSNames(&st).empty());
}

TEST(DNSNames, TheTableOfAMapAnswersThroughTheResponder) {
  const auto st = mapWith({.Zone = "quarno.internal"}, peer("self", "10.99.0.5"), {peer("alpha", "10.99.0.2")});
  auto dns = newVDNS(kResolver, "quarno.internal");
  dns->setNames(DNSNames(&st));
  const auto out = dns->answer(dnsQuery("ALPHA.quarno.internal", kTypeA));
  ASSERT_TRUE(out);
  ASSERT_EQ(replyAnswers(*out), 1);
  EXPECT_TRUE(std::equal(out->end() - 4, out->end(), kAlpha.to_bytes().begin()));
}

}  // namespace
