#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stun/stun.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const stun::TxID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The sample responses published with STUN's test vectors (same transaction
// id as kID): SOFTWARE with an 11-byte value and its padding byte, then
// XOR-MAPPED-ADDRESS, then MESSAGE-INTEGRITY and FINGERPRINT, whose values the
// parser never reads (zeros here).
Bytes sampleResponse(bool v6) {
  Bytes m = {0x01, 0x01, 0x00, static_cast<std::uint8_t>(v6 ? 0x48 : 0x3c), 0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), kID.begin(), kID.end());
  m.insert(m.end(), {0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20});
  if (v6) {
    m.insert(m.end(), {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
                       0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9});
  } else {
    m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43});
  }
  m.insert(m.end(), {0x00, 0x08, 0x00, 0x14});
  m.insert(m.end(), 20, 0);
  m.insert(m.end(), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0});
  return m;
}

stun::AddrPort v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  stun::AddrPort r;
  r.len = 4;
  r.ip[0] = a, r.ip[1] = b, r.ip[2] = c, r.ip[3] = d;
  r.port = port;
  return r;
}

TEST(BindingResponse, PublishedSamplesDecode) {
  EXPECT_EQ(stun::ParseBindingResponse(sampleResponse(false), kID), v4(192, 0, 2, 1, 32853));

  stun::AddrPort want;
  want.len = 16;
  want.ip = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  want.port = 32853;
  EXPECT_EQ(stun::ParseBindingResponse(sampleResponse(true), kID), want);
}

// Attribute values for the crafted answers: family 1 values are 8 bytes,
// family 2 values 20; XOR-MAPPED values are masked here by hand.
const Bytes kMapped = {0x00, 0x01, 0x1f, 0x90, 198, 51, 100, 7};      // 198.51.100.7:8080
const Bytes kMappedOther = {0x00, 0x01, 0x00, 0x50, 203, 0, 113, 9};  // 203.0.113.9:80
const Bytes kXor = {0x00, 0x01, 0x1f ^ 0x21, 0x90 ^ 0x12, 10 ^ 0x21, 1 ^ 0x12, 2 ^ 0xa4, 3 ^ 0x42};  // 10.1.2.3:8080
const Bytes kBadFamily = {0x00, 0x03, 0x1f, 0x90, 1, 2, 3, 4};
const Bytes kV4Long = {0x00, 0x01, 0x1f, 0x90, 1, 2, 3, 4, 0, 0, 0, 0};  // family 1 with 12 bytes
const Bytes kV6Short = {0x00, 0x02, 0x1f, 0x90, 1, 2, 3, 4};             // family 2 with 8 bytes
const Bytes kV6Long = [] {                                               // family 2 with 24 bytes
  Bytes v = {0x00, 0x02, 0x1f, 0x90};
  v.resize(24, 7);
  return v;
}();

struct Attr {
  std::uint16_t type;
  Bytes value;
};

// A binding success response for `id` with `attrs`, each padded to 4 bytes.
Bytes response(const std::vector<Attr>& attrs, const stun::TxID& id = kID) {
  Bytes m = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  for (const auto& a : attrs) {
    m.insert(m.end(), {static_cast<std::uint8_t>(a.type >> 8), static_cast<std::uint8_t>(a.type),
                       static_cast<std::uint8_t>(a.value.size() >> 8), static_cast<std::uint8_t>(a.value.size())});
    m.insert(m.end(), a.value.begin(), a.value.end());
    m.resize((m.size() + 3) / 4 * 4);
  }
  m[2] = static_cast<std::uint8_t>((m.size() - 20) >> 8);
  m[3] = static_cast<std::uint8_t>(m.size() - 20);
  return m;
}

TEST(BindingResponse, AttributeTable) {
  const auto mapped = v4(198, 51, 100, 7, 8080);
  const auto other = v4(203, 0, 113, 9, 80);
  const auto xored = v4(10, 1, 2, 3, 8080);
  const Bytes software = {'c', 'o', 't', 'u', 'r'};  // 5 bytes: 3 bytes of padding follow
  struct Case {
    std::string name;
    std::vector<Attr> attrs;
    std::optional<stun::AddrPort> want;
  } cases[] = {
      {"mapped only", {{0x0001, kMapped}}, mapped},
      {"mapped then xor gives xor", {{0x0001, kMapped}, {0x0020, kXor}}, xored},
      {"xor then mapped gives xor", {{0x0020, kXor}, {0x0001, kMapped}}, xored},
      {"padded unknown attribute skipped", {{0x8022, software}, {0x0020, kXor}}, xored},
      {"later mapped replaces earlier", {{0x0001, kMapped}, {0x0001, kMappedOther}}, other},
      {"undecodable mapped changes nothing", {{0x0001, kMapped}, {0x0001, kBadFamily}}, mapped},
      {"undecodable xor leaves mapped", {{0x0020, kBadFamily}, {0x0001, kMapped}}, mapped},
      {"xor value is not read as mapped",
       {{0x0001, kXor}},
       v4(10 ^ 0x21, 1 ^ 0x12, 2 ^ 0xa4, 3 ^ 0x42, 0x1f90 ^ 0x2112)},
      {"family 1 needs exactly 8 bytes", {{0x0001, kV4Long}}, std::nullopt},
      {"family 2 needs exactly 20 bytes", {{0x0020, kV6Short}, {0x0020, kV6Long}}, std::nullopt},
      {"unknown family", {{0x0020, kBadFamily}}, std::nullopt},
      {"no attributes", {}, std::nullopt},
      {"only unknown attributes", {{0x8022, software}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stun::ParseBindingResponse(response(c.attrs), kID), c.want) << c.name;
}

TEST(BindingResponse, ValuePastTheEndVoidsAnAddressFoundBefore) {
  // MAPPED-ADDRESS, then an attribute that claims 12 bytes where 8 follow; the
  // header's length still matches the datagram.
  auto m = response({{0x0001, kMapped}, {0x8022, Bytes(8, 'x')}});
  m[20 + 12 + 3] = 12;
  EXPECT_EQ(stun::ParseBindingResponse(m, kID), std::nullopt);
  m[20 + 12 + 3] = 8;
  EXPECT_EQ(stun::ParseBindingResponse(m, kID), v4(198, 51, 100, 7, 8080));
}

TEST(BindingResponse, HeaderTable) {
  const auto good = response({{0x0020, kXor}});
  ASSERT_TRUE(stun::ParseBindingResponse(good, kID));
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto m = good;
    m[at] = v;
    return m;
  };
  auto longer = good;
  longer.insert(longer.end(), {0, 0, 0, 0});  // length field no longer matches
  auto odd = good;
  odd.insert(odd.end(), {0, 0});
  odd[3] = static_cast<std::uint8_t>(odd.size() - 20);  // matches, but not a multiple of 4
  Bytes lengthFour(good.begin(), good.begin() + 20);
  lengthFour[3] = 4;
  stun::TxID otherID = kID;
  otherID[11] ^= 1;
  const struct {
    std::string name;
    Bytes msg;
  } cases[] = {
      {"binding request type", with(0, 0x00)},
      {"error response type", with(1, 0x11)},
      {"top bits set", with(0, 0x41)},
      {"wrong cookie", with(7, 0x43)},
      {"length field too small", longer},
      {"length not a multiple of 4", odd},
      {"20 bytes with length 4", lengthFour},
      {"other transaction", response({{0x0020, kXor}}, otherID)},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 19)},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stun::ParseBindingResponse(c.msg, kID), std::nullopt) << c.name;
}

TEST(BindingResponse, IPv6XorUsesTheTransactionID) {
  // 2001:db8::1 port 443, masked with the cookie and kID; parsed with another
  // id the address comes out different, so the id is part of the mask.
  std::uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::uint8_t mask[16] = {0x21, 0x12, 0xa4, 0x42};
  std::copy(kID.begin(), kID.end(), mask + 4);
  Bytes value = {0x00, 0x02, 0x01 ^ 0x21, 0xbb ^ 0x12};
  for (int i = 0; i < 16; ++i) value.push_back(ip[i] ^ mask[i]);

  stun::AddrPort want;
  want.len = 16;
  std::copy(ip, ip + 16, want.ip.begin());
  want.port = 443;
  EXPECT_EQ(stun::ParseBindingResponse(response({{0x0020, value}}), kID), want);
  EXPECT_EQ(stun::decodeAddr(value, true, kID), want);

  stun::TxID otherID = kID;
  otherID[0] ^= 0xff;
  auto wrongMask = stun::decodeAddr(value, true, otherID);
  ASSERT_TRUE(wrongMask);
  EXPECT_NE(wrongMask->ip, want.ip);
  // Plain MAPPED-ADDRESS of the same bytes is taken as written.
  EXPECT_EQ(stun::decodeAddr(value, false, kID)->port, 0x01bb ^ 0x2112);
}

TEST(Message, RequestAndHeaderTest) {
  const auto req = stun::BindingRequest(kID);
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  want.insert(want.end(), kID.begin(), kID.end());
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  EXPECT_TRUE(stun::IsMessage(req));
  EXPECT_EQ(stun::TransactionID(req), kID);
  // A request is STUN but not an answer.
  EXPECT_EQ(stun::ParseBindingResponse(req, kID), std::nullopt);

  Bytes lengthFour = want;
  lengthFour[3] = 4;
  EXPECT_FALSE(stun::IsMessage(lengthFour));
  EXPECT_EQ(stun::TransactionID(lengthFour), std::nullopt);
}

TEST(Message, OnlyRequestsAreBindingRequests) {
  const auto req = stun::BindingRequest(kID);
  EXPECT_TRUE(stun::IsBindingRequest(req));
  EXPECT_FALSE(stun::IsBindingRequest(sampleResponse(false)));
  Bytes lengthFour(req.begin(), req.end());
  lengthFour[3] = 4;
  EXPECT_FALSE(stun::IsBindingRequest(lengthFour));
  lengthFour.resize(24);  // now the length matches: a request with one empty attribute slot
  EXPECT_TRUE(stun::IsBindingRequest(lengthFour));
}

TEST(Message, SuccessResponseCarriesTheSendersAddressMasked) {
  // The published IPv4 sample's address, built here and compared byte for
  // byte with its XOR-MAPPED-ADDRESS; both families parse back.
  const auto v4Mapped = v4(192, 0, 2, 1, 32853);
  const auto built = stun::BindingSuccess(kID, v4Mapped);
  ASSERT_EQ(built.size(), 32u);
  EXPECT_TRUE(stun::IsMessage(built));
  EXPECT_FALSE(stun::IsBindingRequest(built));
  EXPECT_EQ(Bytes(built.begin() + 20, built.end()),
            (Bytes{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
  EXPECT_EQ(stun::ParseBindingResponse(built, kID), v4Mapped);

  stun::AddrPort v6Mapped;
  v6Mapped.len = 16;
  v6Mapped.ip = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  v6Mapped.port = 32853;
  const auto built6 = stun::BindingSuccess(kID, v6Mapped);
  EXPECT_EQ(built6.size(), 44u);
  EXPECT_EQ(stun::ParseBindingResponse(built6, kID), v6Mapped);
  stun::TxID otherID = kID;
  otherID[5] ^= 1;
  EXPECT_EQ(stun::ParseBindingResponse(built6, otherID), std::nullopt);
}

}  // namespace
