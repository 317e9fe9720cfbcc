// The primitives against published or independently computed answers: a
// truncated BLAKE2s-256 posing as BLAKE2s-128, or HMAC over the wrong hash,
// would still interoperate with ourselves and fail against every other peer.
#include "crypto.hpp"

#include <gtest/gtest.h>

#include "ipc.hpp"
#include "noise.hpp"

namespace {

using namespace wireguard;

crypto::Bytes32 key32(std::string_view hex) {
  crypto::Bytes32 k{};
  EXPECT_TRUE(parseHexKey(hex, k)) << hex;
  return k;
}

std::string hex(crypto::View v) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto b : v) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

crypto::View bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Crypto, HashesOfTheConstructionAndMacsMatchKnownAnswers) {
  EXPECT_EQ(hex(noise::constructionHash()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(noise::identifierHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  crypto::Bytes32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Keyed BLAKE2s with a 16-byte digest, not the first half of a 32-byte one.
  EXPECT_EQ(hex(crypto::mac(key, bytes("quarno mac check"))), "6c4a39077c446fd6a3bdf8346ea8fe19");
  EXPECT_EQ(hex(crypto::hmac(key, {bytes("quarno "), bytes("mac check")})),
            "1223cfc148cba116c1d3dc6bbeb9d6d92308b72df8684a2d9808fb3cc4dffc36");
}

TEST(Crypto, X25519AgreesAndRefusesAnAllZeroResult) {
  crypto::Secret alice, bob;
  alice.b = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  bob.b = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexKey(crypto::publicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  crypto::Secret shared;
  ASSERT_TRUE(crypto::dh(shared, alice, crypto::publicKey(bob)));
  EXPECT_EQ(hexKey(shared.b), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const crypto::Bytes32 lowOrder{};  // the zero point gives an all-zero secret
  EXPECT_FALSE(crypto::dh(shared, alice, lowOrder));
}

TEST(Crypto, DataCipherMatchesTheHandshakeAeadAndRejectsTampering) {
  crypto::Bytes32 key;
  crypto::randomBytes(key);
  for (std::size_t len : {0u, 1u, 15u, 16u, 1420u}) {
    std::vector<std::uint8_t> plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> viaSodium(len + 16), viaOpenssl(len + 16);
    crypto::seal(viaSodium.data(), key, 0x0102030405060708ULL, plain, {});
    std::copy(plain.begin(), plain.end(), viaOpenssl.begin());
    crypto::DataCipher c;
    ASSERT_TRUE(c.seal(key, 0x0102030405060708ULL, viaOpenssl.data(), len));
    EXPECT_EQ(viaOpenssl, viaSodium) << len;
    auto opened = viaOpenssl;
    ASSERT_TRUE(c.open(key, 0x0102030405060708ULL, opened.data(), opened.size()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin()));
    auto tampered = viaOpenssl;
    tampered.back() ^= 1;
    EXPECT_FALSE(c.open(key, 0x0102030405060708ULL, tampered.data(), tampered.size()));
    EXPECT_FALSE(c.open(key, 0x0102030405060709ULL, viaOpenssl.data(), viaOpenssl.size())) << "wrong counter";
  }
}

TEST(Noise, BothSidesDeriveCrossedKeysAndATamperedMessageFails) {
  const auto a = noise::Identity::of(crypto::generatePrivateKey());
  const auto b = noise::Identity::of(crypto::generatePrivateKey());
  const auto stamp = noise::tai64n(base::Time::fromUnix(1'700'000'000, 123'456'789));
  noise::Handshake ha, hb;
  std::array<std::uint8_t, noise::kInitiationSize> init;
  ASSERT_TRUE(noise::createInitiation(a, b.pub, ha, 11, stamp, init.data()));

  auto bad = init;
  bad[60] ^= 1;  // inside the sealed static key
  crypto::Bytes32 who;
  noise::Tai64n seen;
  noise::Handshake scratch;
  EXPECT_FALSE(noise::consumeInitiation(b, bad.data(), who, seen, scratch));

  ASSERT_TRUE(noise::consumeInitiation(b, init.data(), who, seen, hb));
  EXPECT_EQ(who, a.pub);
  EXPECT_EQ(seen, stamp);
  EXPECT_EQ(hb.remoteIndex, 11u);
  std::array<std::uint8_t, noise::kResponseSize> resp;
  ASSERT_TRUE(noise::createResponse(b, a.pub, hb, 22, resp.data()));
  ASSERT_TRUE(noise::consumeResponse(a, b.pub, ha, resp.data()));
  EXPECT_EQ(ha.remoteIndex, 22u);
  crypto::Secret aSend, aRecv, bSend, bRecv;
  noise::deriveKeys(ha, true, aSend, aRecv);
  noise::deriveKeys(hb, false, bSend, bRecv);
  EXPECT_EQ(aSend.b, bRecv.b);
  EXPECT_EQ(aRecv.b, bSend.b);
  EXPECT_NE(aSend.b, aRecv.b);
}

TEST(Noise, StampsOrderByTimeAndHideTheFineNanoseconds) {
  const auto t0 = noise::tai64n(base::Time::fromUnix(1'700'000'000, 0));
  EXPECT_EQ(noise::tai64n(base::Time::fromUnix(1'700'000'000, (1 << 24) - 1)), t0) << "below the rounding step";
  EXPECT_TRUE(noise::newer(noise::tai64n(base::Time::fromUnix(1'700'000'000, 1 << 24)), t0));
  EXPECT_TRUE(noise::newer(noise::tai64n(base::Time::fromUnix(1'700'000'001, 0)), t0));
  EXPECT_FALSE(noise::newer(t0, t0));
  EXPECT_EQ(t0[0], 0x40) << "TAI64 label";
}

}  // namespace
