// Dial addresses of stream tunnels: raw host:port targets and destinations
// inside a declared subnet.
#include <gtest/gtest.h>

#include "tunnels/stream_addr.hpp"

namespace agent::tunnels {
namespace {

constexpr std::string_view kRawForm = "ham tunel hedefi host:port biciminde olmali (or. localhost:25565)";

struct addrCase {
  std::string target;
  std::string dest;
  std::string want;  // the dial address, or the refusal text
  bool ok;
};

TEST(StreamAddr, ResolvesRawAndSubnetTargets) {
  const std::vector<addrCase> cases = {
      // Raw targets: scheme and one trailing slash go, dest is ignored.
      {"tcp://localhost:25565/", "", "localhost:25565", true},
      {"  127.0.0.1:5432  ", "10.9.9.9:1", "127.0.0.1:5432", true},
      {"http://localhost:3000", "", "localhost:3000", true},
      {"udp://[::1]:53", "", "[::1]:53", true},
      {"localhost:25565//", "", "localhost:25565/", true},  // only one slash is dropped
      {"localhost", "", std::string(kRawForm), false},
      {"", "", std::string(kRawForm), false},
      {"tcp://:25565", "", std::string(kRawForm), false},
      {"tcp://localhost:", "", std::string(kRawForm), false},
      {"a:b:c", "", std::string(kRawForm), false},
      // Subnet targets.
      {"subnet:10.0.0.0/24", "10.0.0.7:5432", "10.0.0.7:5432", true},
      {"subnet: 10.0.0.0/24 ", " 10.0.0.7:5432 ", "10.0.0.7:5432", true},
      {"subnet:10.0.0.5/24", "10.0.0.255:1", "10.0.0.255:1", true},  // host bits of the prefix do not matter
      {"subnet:10.0.0.0/24", "[::ffff:10.0.0.7]:22", "10.0.0.7:22", true},
      {"subnet:10.0.0.0/24", "10.0.0.7:0022", "10.0.0.7:22", true},
      {"subnet:fd00::/64", "[fd00::0:1]:80", "[fd00::1]:80", true},
      {"subnet:0.0.0.0/0", "192.168.1.1:65535", "192.168.1.1:65535", true},
      {"subnet:10.0.0.0/24", "10.0.1.7:5432", "hedef ilan edilen alt agin disinda", false},
      {"subnet:10.0.0.0/24", "[fd00::1]:80", "hedef ilan edilen alt agin disinda", false},
      {"subnet:fd00::/64", "[fd00::1%eth0]:80", "hedef ilan edilen alt agin disinda", false},
      {"subnet:10.0.0.0/24", "10.0.0.7:0", "gecersiz port", false},
      {"subnet:10.0.0.0/24", "10.0.0.7:65536", "gecersiz port", false},
      {"subnet:10.0.0.0/24", "10.0.0.7:http", "gecersiz port", false},
      {"subnet:10.0.0.0/24", "10.0.0.7", "alt ag hedefi ip:port olmali", false},
      {"subnet:10.0.0.0/24", "", "alt ag hedefi ip:port olmali", false},
      {"subnet:10.0.0.0/24", "db.local:5432", "alt ag hedefi bir IP adresi olmali", false},
      {"subnet:10.0.0.0/24", "010.0.0.7:5432", "alt ag hedefi bir IP adresi olmali", false},
      {"subnet:10.0.0.0", "10.0.0.7:5432", "gecersiz alt ag tanimi", false},
      {"subnet:10.0.0.0/33", "10.0.0.7:5432", "gecersiz alt ag tanimi", false},
      {"subnet:10.0.0.0/024", "10.0.0.7:5432", "gecersiz alt ag tanimi", false},
      {"subnet:net/24", "10.0.0.7:5432", "gecersiz alt ag tanimi", false},
      {"subnet:", "10.0.0.7:5432", "gecersiz alt ag tanimi", false},
      // The prefix is case-sensitive: anything else is a raw target.
      {"Subnet:10.0.0.0/24", "10.0.0.7:5432", "Subnet:10.0.0.0/24", true},
  };
  for (const auto& c : cases) {
    auto got = resolveStreamAddr(c.target, c.dest);
    if (c.ok) {
      ASSERT_TRUE(got) << c.target << " / " << c.dest << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.target << " / " << c.dest;
    } else {
      ASSERT_FALSE(got) << c.target << " / " << c.dest << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.target << " / " << c.dest;
    }
  }
}

}  // namespace
}  // namespace agent::tunnels
