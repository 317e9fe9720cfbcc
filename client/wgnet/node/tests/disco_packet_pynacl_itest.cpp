// The sealed layout of discovery packets checked against PyNaCl, which takes
// the layout from this script rather than from our encoder. PyNaCl wraps
// libsodium too, so this checks how the bytes are laid out, not the cipher.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "disco_packet.hpp"
#include "fixtures/local_peer.hpp"
#include "python_run.hpp"

namespace {

// argv: our private key, the peer's private key, the packet we sealed, then
// what the script seals for us: time, transaction id, IPv4 address, port.
constexpr const char* kScript = R"(
import json, sys
from nacl.public import Box, PrivateKey
from nacl.secret import SecretBox
ours, theirs = PrivateKey(bytes.fromhex(sys.argv[1])), PrivateKey(bytes.fromhex(sys.argv[2]))
pkt = bytes.fromhex(sys.argv[3])
box = Box(theirs, ours.public_key)
plain = SecretBox(box.shared_key()).decrypt(pkt[63:], pkt[39:63])
out = {
  "shared": box.shared_key().hex(), "magic": pkt[:7].hex(), "sender": pkt[7:39].hex(),
  "type": plain[0], "time": int.from_bytes(plain[1:9], "big", signed=True), "txid": plain[9:21].hex(),
  "addr": plain[21:-2].hex(), "port": int.from_bytes(plain[-2:], "little"),
}
mine = (bytes([2]) + int(sys.argv[4]).to_bytes(8, "big", signed=True) + bytes.fromhex(sys.argv[5])
        + bytes.fromhex(sys.argv[6]) + int(sys.argv[7]).to_bytes(2, "little"))
sealed = box.encrypt(mine, bytes(range(24)))
out["sealed"] = (b"QNdisc\x01" + bytes(theirs.public_key) + bytes(sealed)).hex()
print(json.dumps(out))
)";

std::string hex(base::ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

wgnet::DiscoKey fixedKey(std::uint8_t seed) {
  wgnet::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  k.bytes[0] &= 248;
  k.bytes[31] = static_cast<std::uint8_t>((k.bytes[31] & 127) | 64);
  return wgnet::DiscoKey{k.bytes, k.Public()};
}

TEST(DiscoPacketPyNaCl, BothEndsAgreeOnTheSealedLayout) {
  if (fixtures::systemPython().empty()) GTEST_SKIP() << "python3 is not installed";
  std::string ignored;
  auto probe = wgtest::runPython({"-c", "import nacl.public, nacl.secret"}, ignored);
  ASSERT_TRUE(probe) << probe.error().text();
  if (*probe != 0) GTEST_SKIP() << "python3-nacl is not installed";

  const auto ours = fixedKey(1);
  const auto theirs = fixedKey(2);
  const auto shared = wgnet::discoShared(theirs.Pub, ours.Priv);
  ASSERT_TRUE(shared);

  wgnet::discoMsg pong{wgnet::kDiscoPong, base::Time::fromUnix(-1700000000), {}, {}};
  for (std::size_t i = 0; i < pong.txid.size(); ++i) pong.txid[i] = static_cast<std::uint8_t>(0xc0 + i);
  pong.src = {*wireguard::IpAddr::parse("fe80::1:2"), "eth1", 0x1f90};
  auto sealed = wgnet::sealDisco(*shared, ours, pong);
  ASSERT_TRUE(sealed);

  std::string out;
  auto rc = wgtest::runPython({"-c", kScript, hex(ours.Priv), hex(theirs.Priv), hex(*sealed), "1700000001",
                               "0102030405060708090a0b0c", "c0000207", "41641"},
                              out);
  ASSERT_TRUE(rc) << rc.error().text();
  ASSERT_EQ(*rc, 0) << out;
  const auto got = boost::json::parse(out).as_object();

  // What we sealed, as the script reads it.
  EXPECT_EQ(got.at("shared").as_string(), hex(*shared));
  EXPECT_EQ(got.at("magic").as_string(), hex(wgnet::kDiscoMagic));
  EXPECT_EQ(got.at("sender").as_string(), hex(ours.Pub));
  EXPECT_EQ(got.at("type").as_int64(), 2);
  EXPECT_EQ(got.at("time").as_int64(), -1700000000);
  EXPECT_EQ(got.at("txid").as_string(), "c0c1c2c3c4c5c6c7c8c9cacb");
  EXPECT_EQ(got.at("addr").as_string(), "fe800000000000000000000000010002" + hex(base::asBytes("eth1")));
  EXPECT_EQ(got.at("port").as_int64(), 0x1f90);

  // What the script sealed, as we read it.
  const auto theirPacket = unhex(got.at("sealed").as_string());
  EXPECT_EQ(theirPacket.size(), 106u);
  auto msg = wgnet::openDisco(*shared, theirPacket);
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->type, wgnet::kDiscoPong);
  EXPECT_EQ(msg->time.unixSeconds(), 1700000001);
  EXPECT_EQ(hex(msg->txid), "0102030405060708090a0b0c");
  EXPECT_EQ(msg->src, (wgnet::discoSource{*wireguard::IpAddr::parse("192.0.2.7"), "", 41641}));
}

}  // namespace
