// The DNS message reader's limits and the builder's name compression.
#include "dns_msg.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dns_wire.hpp"

namespace {

using namespace wgnet;
using wgnet::testing::wireName;

base::Bytes operator+(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct readOut {
  bool ok = false;
  std::size_t off = 0;
  std::string text;
  base::Bytes wire;
};

readOut read(const base::Bytes& msg, std::size_t at) {
  readOut out;
  dns::wireName name;
  out.off = at;
  out.ok = dns::readName(msg, out.off, name, out.text);
  const auto v = name.view();
  out.wire.assign(v.begin(), v.end());
  return out;
}

// A name of `labels` labels of `size` letters: its wire form is
// labels * (size + 1) + 1 bytes long.
std::string dotted(int labels, std::size_t size) {
  std::string out;
  for (int i = 0; i < labels; ++i) out += (i ? "." : "") + std::string(size, 'a');
  return out;
}

TEST(DNSNameRead, NamesUpTo255BytesAreReadAndLongerOnesAreNot) {
  const auto longest = dotted(4, 62) + "." + std::string(1, 'b');  // 4*63 + 2 + 1 = 255
  const auto r = read(wireName(longest), 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, longest);
  EXPECT_EQ(r.wire.size(), 255u);
  EXPECT_EQ(r.off, 255u);
  EXPECT_FALSE(read(wireName(longest + "b"), 0).ok);
  EXPECT_TRUE(read(wireName(""), 0).ok);
}

TEST(DNSNameRead, PointersAreFollowedAndTheNameEndsAfterTheFirstOne) {
  // "web.example" at 0, then "a.b" at 13 ending in a pointer to it.
  const base::Bytes msg = wireName("web.example") + base::Bytes{1, 'a', 1, 'b', 0xC0, 0x00, 0xEE};
  const auto r = read(msg, 13);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "a.b.web.example");
  EXPECT_EQ(r.wire, wireName("a.b.web.example"));
  EXPECT_EQ(r.off, 19u);
}

TEST(DNSNameRead, PointerChainsAreCutAfterTheLimit) {
  // A name at 0, then pointers each to the one before it: the pointer at
  // 3 + 2k makes k + 1 jumps.
  base::Bytes msg = wireName("x");
  msg.insert(msg.end(), {0xC0, 0x00});
  for (int k = 1; k <= dns::kMaxPointers; ++k) {
    msg.push_back(0xC0);
    msg.push_back(static_cast<std::uint8_t>(3 + 2 * (k - 1)));
  }
  EXPECT_TRUE(read(msg, 3 + 2 * (dns::kMaxPointers - 1)).ok);
  EXPECT_FALSE(read(msg, 3 + 2 * dns::kMaxPointers).ok);
  // Two pointers to each other.
  EXPECT_FALSE(read({0xC0, 0x02, 0xC0, 0x00}, 0).ok);
}

TEST(DNSNameRead, BadLabelsAndBytesPastTheEndAreRefused) {
  struct Case {
    const char* what;
    base::Bytes msg;
  };
  const Case cases[] = {
      {"empty", {}},
      {"no final zero", {1, 'a'}},
      {"a label past the end", {5, 'a', 'b', 0}},
      {"half a pointer", {1, 'a', 0xC0}},
      {"a pointer past the end", {0xC0, 0x10}},
      {"label type 01", {0x41, 'a', 0}},
      {"label type 10", {0x81, 'a', 0}},
      {"a dot inside a label", {3, 'a', '.', 'b', 0}},
      // 255 bytes of labels reached through a pointer, plus one more label.
      {"too long once expanded", base::Bytes{1, 'z', 0xC0, 4} + wireName(dotted(4, 62) + ".b")},
  };
  for (const auto& c : cases) EXPECT_FALSE(read(c.msg, 0).ok) << c.what;
}

TEST(DNSBuilder, AnEqualNameOrEndingBecomesAPointer) {
  dns::builder b;
  dns::question q;
  std::size_t off = 0;
  const auto asked = wireName("Alpha.Quarno.Internal");
  ASSERT_TRUE(dns::readName(asked, off, q.name, q.text));
  b.putHeader({});
  b.putQuestion(q);
  b.putA(q.name, 30, boost::asio::ip::make_address_v4("10.0.0.1"));
  dns::wireName other;
  std::string text;
  off = 0;
  const auto otherWire = wireName("www.Quarno.Internal");
  ASSERT_TRUE(dns::readName(otherWire, off, other, text));
  b.putA(other, 30, boost::asio::ip::make_address_v4("10.0.0.2"));
  const auto msg = b.take();

  const std::size_t answer1 = 12 + asked.size() + 4;
  EXPECT_EQ(msg[answer1], 0xC0);
  EXPECT_EQ(msg[answer1 + 1], 12);
  const std::size_t answer2 = answer1 + 2 + 14;
  // "www" in full, then a pointer to "Quarno" inside the question's name.
  EXPECT_EQ(base::Bytes(msg.begin() + answer2, msg.begin() + answer2 + 6), (base::Bytes{3, 'w', 'w', 'w', 0xC0, 18}));
  EXPECT_EQ(msg.size(), answer2 + 6 + 14);
  // Read back, the names are the ones written, letter case kept.
  auto r = read(msg, answer1);
  EXPECT_EQ(r.text, "Alpha.Quarno.Internal");
  r = read(msg, answer2);
  EXPECT_EQ(r.text, "www.Quarno.Internal");
  EXPECT_EQ(r.off, answer2 + 6);
}

}  // namespace
