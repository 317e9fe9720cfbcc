// Who may use a served share: the allow list as a set, and the sender's IP.
#include "share_allow.hpp"

#include <gtest/gtest.h>

namespace wgnet::detail {
namespace {

namespace ip = boost::asio::ip;

TEST(ShareAllow, TheSetKeepsEveryAddressAndLeavesOutTheRest) {
  const auto set = allowSet({"100.64.0.2", "fd7a::1", "nas", "", "100.64.0.2", "100.64.0.300", "100.64.0.3/32"});
  EXPECT_EQ(set, (allowedSet{ip::make_address("100.64.0.2"), ip::make_address("fd7a::1")}));
}

TEST(ShareAllow, RemoteIPReadsTheAddressOfIpAndPort) {
  struct Row {
    const char* text;
    const char* want;  // empty: none
  };
  for (const Row& r : {Row{"100.64.0.2:443", "100.64.0.2"}, Row{"[fd7a::1]:80", "fd7a::1"},
                       Row{"[::ffff:100.64.0.2]:80", "100.64.0.2"}, Row{"100.64.0.2", ""}, Row{"fd7a::1", ""},
                       Row{"nas:80", ""}, Row{"100.64.0.2:", ""}, Row{"100.64.0.2:http", ""},
                       Row{"100.64.0.2:70000", ""}, Row{"[fd7a::1:80", ""}, Row{"", ""}}) {
    SCOPED_TRACE(r.text);
    const auto got = remoteIP(r.text);
    if (*r.want == '\0') {
      EXPECT_FALSE(got) << got->to_string();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, ip::make_address(r.want));
      EXPECT_EQ(got->is_v4(), std::string_view(r.want).find(':') == std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace wgnet::detail
