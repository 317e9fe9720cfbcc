// Which offered share a typed target names.
#include "netmap/resolve_share.hpp"

#include <gtest/gtest.h>

namespace {

using protocol::NetShareIn;

netmap::NetState offered(std::initializer_list<NetShareIn> shares) {
  netmap::NetState st;
  for (const auto& s : shares) st.SharesIn[s.ID] = s;
  return st;
}

const NetShareIn kWeb80{
    .ID = "s1", .Name = "web", .OwnerName = "nas", .OwnerIP = "100.64.0.2", .Port = 80, .Proto = "tcp"};
const NetShareIn kWeb8080{
    .ID = "s2", .Name = "web", .OwnerName = "box", .OwnerIP = "100.64.0.3", .Port = 8080, .Proto = "tcp"};
const NetShareIn kDns{
    .ID = "s3", .Name = "dns", .OwnerName = "nas", .OwnerIP = "100.64.0.2", .Port = 53, .Proto = "udp"};
const NetShareIn kNamedLikeOwner{
    .ID = "s4", .Name = "box", .OwnerName = "pc", .OwnerIP = "100.64.0.4", .Port = 22, .Proto = "tcp"};

TEST(ResolveShare, FindsTheOneShareATargetNames) {
  const auto st = offered({kWeb80, kWeb8080, kDns});
  struct Case {
    std::string_view target;
    std::string id;
  } cases[] = {
      {"dns", "s3"},        // by share name, any port
      {"web:8080", "s2"},   // the port picks between equal names
      {"web: 80", "s1"},    // leading spaces before the port
      {"web:+80", "s1"},    // and a sign
      {"web:80abc", "s1"},  // reading stops at the first non-digit
      {"box", "s2"},        // by owner name
      {"nas:53", "s3"},     // owner and port
  };
  for (const auto& c : cases) {
    auto got = netmap::ResolveShare(st, c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().text();
    EXPECT_EQ(got->ID, c.id) << c.target;
  }
}

TEST(ResolveShare, NameMatchesAreExactAndCaseSensitive) {
  const auto st = offered({kDns});
  EXPECT_EQ(netmap::ResolveShare(st, "DNS").error().text(), "erisilebilir paylasim bulunamadi: DNS");
  EXPECT_EQ(netmap::ResolveShare(st, "dn").error().text(), "erisilebilir paylasim bulunamadi: dn");
  EXPECT_EQ(netmap::ResolveShare(st, "dns:54").error().text(), "erisilebilir paylasim bulunamadi: dns:54");
}

TEST(ResolveShare, BadPortsAreRefusedWithTheirText) {
  const auto st = offered({kWeb80});
  struct Case {
    std::string_view target, text;
  } cases[] = {
      {"web:0", R"(gecersiz port "0")"},
      {"web:70000", R"(gecersiz port "70000")"},
      {"web:-80", R"(gecersiz port "-80")"},
      {"web:x", R"(gecersiz port "x")"},
      {":", R"(gecersiz port "")"},
      {"[::1]:x", R"(gecersiz port "x")"},
      {"web:99999999999999999999999", R"(gecersiz port "99999999999999999999999")"},
  };
  for (const auto& c : cases) {
    auto got = netmap::ResolveShare(st, c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().text(), c.text) << c.target;
  }
}

TEST(ResolveShare, ATargetThatIsNoHostPortIsAWholeName) {
  // Two colons outside brackets cannot split: the whole text is the name.
  const NetShareIn odd{.ID = "s9", .Name = "a:b:80", .OwnerName = "x", .Port = 1, .Proto = "tcp"};
  auto got = netmap::ResolveShare(offered({odd}), "a:b:80");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, "s9");
}

TEST(ResolveShare, SeveralMatchesListEachOne) {
  auto got = netmap::ResolveShare(offered({kWeb80, kWeb8080}), "web");
  ASSERT_FALSE(got);
  const std::string& text = got.error().text();
  EXPECT_EQ(text.rfind("birden fazla paylasim eslesti, port belirtin (ad:port) veya paylasim adini kullanin:", 0), 0u);
  EXPECT_NE(text.find(" web(tcp/80)"), std::string::npos) << text;
  EXPECT_NE(text.find(" web(tcp/8080)"), std::string::npos) << text;

  // An owner's name also takes in a share that bears that name.
  got = netmap::ResolveShare(offered({kWeb8080, kNamedLikeOwner}), "box");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find(" box(tcp/22)"), std::string::npos) << got.error().text();
  EXPECT_NE(got.error().text().find(" web(tcp/8080)"), std::string::npos) << got.error().text();
}

}  // namespace
