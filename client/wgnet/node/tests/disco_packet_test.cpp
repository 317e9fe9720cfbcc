// Sealing and opening discovery packets between two nodes' discovery keys.
#include "disco_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace {

using wgnet::discoMsg;
using wgnet::discoSource;

struct Pair {
  wgnet::DiscoKey a = *wgnet::GenerateDiscoKey();
  wgnet::DiscoKey b = *wgnet::GenerateDiscoKey();
  wgnet::KeyBytes ab = *wgnet::discoShared(b.Pub, a.Priv);  // a's view
  wgnet::KeyBytes ba = *wgnet::discoShared(a.Pub, b.Priv);  // b's view
};

wgnet::DiscoTxID txid(std::uint8_t seed) {
  wgnet::DiscoTxID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

discoSource source(std::string_view ip, std::uint16_t port, std::string zone = {}) {
  return discoSource{*wireguard::IpAddr::parse(ip), std::move(zone), port};
}

// The first 21 plain bytes of a message of `type`.
base::Bytes plainHead(std::uint8_t type) {
  discoMsg m{type, base::Time::fromUnix(1700000000), txid(9), {}};
  return wgnet::discoPlain(m);
}

TEST(DiscoPacket, SharedKeyIsTheSameOnBothEndsAndRefusesLowOrderKeys) {
  Pair p;
  EXPECT_EQ(p.ab, p.ba);
  EXPECT_FALSE(wgnet::discoShared(wgnet::KeyBytes{}, p.a.Priv));
}

TEST(DiscoPacket, SealedSizesAndRoundTrip) {
  Pair p;
  const auto when = base::Time::fromUnix(1700000123);
  struct Case {
    const char* name;
    discoMsg msg;
    std::size_t size;
    discoSource opened;  // the source the receiver reads back
  };
  const std::vector<Case> cases = {
      {"ping", {wgnet::kDiscoPing, when, txid(1), {}}, 100, {}},
      {"a ping never carries a source", {wgnet::kDiscoPing, when, txid(2), source("10.0.0.1", 9)}, 100, {}},
      {"IPv4 pong", {wgnet::kDiscoPong, when, txid(3), source("192.0.2.7", 41641)}, 106, source("192.0.2.7", 41641)},
      {"IPv6 pong", {wgnet::kDiscoPong, when, txid(4), source("2001:db8::1", 5)}, 118, source("2001:db8::1", 5)},
      {"zoned IPv6 pong",
       {wgnet::kDiscoPong, when, txid(5), source("fe80::1", 51820, "eth0")},
       122,
       source("fe80::1", 51820, "eth0")},
      {"pong without a source", {wgnet::kDiscoPong, when, txid(6), {}}, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = wgnet::sealDisco(p.ab, p.a, c.msg);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->size(), c.size);
    EXPECT_TRUE(std::equal(wgnet::kDiscoMagic.begin(), wgnet::kDiscoMagic.end(), pkt->begin()));
    EXPECT_TRUE(std::equal(p.a.Pub.begin(), p.a.Pub.end(), pkt->begin() + wgnet::kDiscoKeyAt));

    auto got = wgnet::openDisco(p.ba, *pkt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->type, c.msg.type);
    EXPECT_EQ(got->time, when);
    EXPECT_EQ(got->txid, c.msg.txid);
    EXPECT_EQ(got->src, c.opened);
  }
}

TEST(DiscoPacket, PlainLayoutHasABigEndianTimeAndALittleEndianPort) {
  discoMsg m{wgnet::kDiscoPong, base::Time::fromUnix(0x0102030405060708), txid(0xa0), source("10.1.2.3", 0x1234)};
  const base::Bytes want = {2,    1,    2,    3,    4,    5,    6,    7,  8, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4,
                            0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 10, 1, 2,    3,    0x34, 0x12};
  EXPECT_EQ(wgnet::discoPlain(m), want);

  // The time is signed: one second before the epoch is all ones and reads back as such.
  Pair p;
  m.time = base::Time::fromUnix(-1);
  EXPECT_EQ(wgnet::discoPlain(m)[1], 0xff);
  auto got = wgnet::openDisco(p.ba, *wgnet::sealDisco(p.ab, p.a, m));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->time.unixSeconds(), -1);
}

TEST(DiscoPacket, EveryPacketHasAFreshNonce) {
  Pair p;
  const discoMsg m{wgnet::kDiscoPing, base::Time::fromUnix(5), txid(1), {}};
  auto one = *wgnet::sealDisco(p.ab, p.a, m);
  auto two = *wgnet::sealDisco(p.ab, p.a, m);
  EXPECT_FALSE(std::equal(one.begin() + wgnet::kDiscoNonceAt, one.begin() + wgnet::kDiscoBoxAt,
                          two.begin() + wgnet::kDiscoNonceAt));
}

TEST(DiscoPacket, RefusedPackets) {
  Pair p;
  auto sealPlain = [&](base::Bytes plain) { return *wgnet::sealDiscoPlain(p.ab, p.a.Pub, plain); };
  auto ping = sealPlain(plainHead(wgnet::kDiscoPing));
  auto type3 = plainHead(3);
  auto short20 = plainHead(wgnet::kDiscoPing);
  short20.pop_back();
  auto type0 = plainHead(0);

  auto flip = [](base::Bytes b, std::size_t at) {
    b[at] ^= 1;
    return b;
  };
  auto cut = [](base::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes packet;
    wgnet::KeyBytes key;
  };
  Pair other;
  const std::vector<Case> cases = {
      {"type 3", sealPlain(type3), p.ba},
      {"type 0", sealPlain(type0), p.ba},
      {"20 plain bytes", sealPlain(short20), p.ba},
      {"no plain bytes", sealPlain({}), p.ba},
      {"another pair's key", ping, other.ba},
      {"a changed nonce", flip(ping, wgnet::kDiscoNonceAt + 3), p.ba},
      {"a changed authenticator", flip(ping, wgnet::kDiscoBoxAt), p.ba},
      {"a changed body", flip(ping, ping.size() - 1), p.ba},
      {"cut short", cut(ping, ping.size() - 1), p.ba},
      {"no room for the authenticator", cut(ping, wgnet::kDiscoBoxAt + 15), p.ba},
      {"shorter than the header", cut(ping, wgnet::kDiscoBoxAt - 1), p.ba},
      {"empty", {}, p.ba},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = wgnet::openDisco(c.key, c.packet);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "disco paketi acilamadi");
  }
}

TEST(DiscoPacket, APongWhoseSourceDoesNotDecodeIsAcceptedWithoutOne) {
  Pair p;
  auto bytes = [](std::size_t n, std::uint8_t v) { return base::Bytes(n, v); };
  struct Case {
    const char* name;
    base::Bytes tail;
    discoSource want;
  };
  // fe80::1, the zone "wg0", port 50000.
  const base::Bytes zoned = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'w', 'g', '0', 0x50, 0xc3};
  const std::vector<Case> cases = {
      {"one byte", bytes(1, 7), {}},           {"a port and no address", bytes(2, 7), {}},
      {"a 1-byte address", bytes(3, 7), {}},   {"a 5-byte address", bytes(7, 7), {}},
      {"a 15-byte address", bytes(17, 7), {}}, {"IPv4", {192, 0, 2, 1, 0x01, 0x02}, source("192.0.2.1", 0x0201)},
      {"IPv6", bytes(18, 0), source("::", 0)}, {"IPv6 with a zone", zoned, source("fe80::1", 50000, "wg0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plainHead(wgnet::kDiscoPong);
    plain.insert(plain.end(), c.tail.begin(), c.tail.end());
    auto got = wgnet::openDisco(p.ba, *wgnet::sealDiscoPlain(p.ab, p.a.Pub, plain));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, wgnet::kDiscoPong);
    EXPECT_EQ(got->txid, txid(9));
    EXPECT_EQ(got->src, c.want);
  }
}

TEST(DiscoPacket, PeekFindsTheSenderAndNonceOfDiscoveryPacketsOnly) {
  Pair p;
  auto ping = *wgnet::sealDisco(p.ab, p.a, {wgnet::kDiscoPing, base::Time::fromUnix(1), txid(1), {}});
  auto h = wgnet::peekDisco(ping);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sender, p.a.Pub);
  EXPECT_TRUE(std::equal(h->nonce.begin(), h->nonce.end(), ping.begin() + wgnet::kDiscoNonceAt));

  auto sized = [&](std::size_t n) {
    auto b = ping;
    b.resize(n, 0);
    return b;
  };
  auto badMagic = ping;
  badMagic[6] = 0x02;
  struct Case {
    const char* name;
    base::Bytes datagram;
    bool disco;
  };
  const std::vector<Case> cases = {
      {"99 bytes", sized(99), false},   {"100 bytes", sized(100), true},    {"512 bytes", sized(512), true},
      {"513 bytes", sized(513), false}, {"another magic", badMagic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wgnet::peekDisco(c.datagram).has_value(), c.disco);
  }
}

TEST(DiscoPacket, DecodeDiscoPub) {
  wgnet::KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const auto text = base::encodeBase64(key);
  auto [good, ok] = wgnet::decodeDiscoPub(text);
  EXPECT_TRUE(ok);
  EXPECT_EQ(good, key);

  const std::vector<std::string> bad = {
      "",
      "not base64!",
      text.substr(0, text.size() - 1),         // padding missing
      base::encodeBase64(base::Bytes(31, 1)),  // 31 bytes
      base::encodeBase64(base::Bytes(33, 1)),  // 33 bytes
      text + "AAAA",                           // data after the padding
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    auto [k, okBad] = wgnet::decodeDiscoPub(t);
    EXPECT_FALSE(okBad);
    EXPECT_EQ(k, wgnet::KeyBytes{});
  }
}

}  // namespace
