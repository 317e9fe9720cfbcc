// The node's key pairs over the device's X25519.
#include "wgnet/keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"

namespace {

wgnet::KeyBytes fromHex(std::string_view hex) {
  wgnet::KeyBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(Keys, PublicIsX25519OfTheStandardBasePoint) {
  // RFC 7748, section 6.1: Alice's key pair.
  const wgnet::Key alice{fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")};
  const auto pub = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(alice.Public(), pub);
  EXPECT_EQ(alice.PublicB64(), base::encodeBase64(pub));
  EXPECT_EQ(alice.PublicB64().size(), 44u);
}

TEST(Keys, GeneratedKeysAreClampedAndFresh) {
  std::set<wgnet::KeyBytes> seen;
  for (int i = 0; i < 64; ++i) {
    auto k = wgnet::GenerateKey();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->bytes[0] & 7, 0);
    EXPECT_EQ(k->bytes[31] & 0xc0, 0x40);
    seen.insert(k->bytes);

    auto d = wgnet::GenerateDiscoKey();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Priv[0] & 7, 0);
    EXPECT_EQ(d->Priv[31] & 0xc0, 0x40);
    EXPECT_EQ(d->Pub, wgnet::Key{d->Priv}.Public());
    EXPECT_EQ(d->PubB64(), base::encodeBase64(d->Pub));
    seen.insert(d->Priv);
  }
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
