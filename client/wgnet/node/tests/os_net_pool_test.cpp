// The pool check on listed interface addresses, and the refusal's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os_net_cmd.hpp"

namespace {

using wgnet::IfaceAddr;

IfaceAddr addr(std::string iface, const char* ip, int bits) {
  return IfaceAddr{std::move(iface), *wireguard::IpAddr::parse(ip), bits};
}

std::vector<std::string> conflicts(const char* pool, const std::vector<IfaceAddr>& addrs, std::string_view tun = "") {
  std::vector<std::string> out;
  for (const auto& c : wgnet::CheckPoolConflict(*wireguard::Prefix::parse(pool), addrs, tun))
    out.push_back(c.Iface + " " + c.Prefix);
  return out;
}

TEST(PoolConflict, Table) {
  struct Case {
    const char* pool;
    std::vector<IfaceAddr> addrs;
    std::string tun;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.99.0.0/16", {addr("wlan0", "10.99.3.7", 16)}, "", {"wlan0 10.99.3.7/16"}},
      {"10.98.0.0/16", {addr("wlan0", "10.99.3.7", 16)}, "", {}},
      // The pool contains the address; the interface's network contains the pool.
      {"10.0.0.0/8", {addr("eth0", "10.20.30.40", 24)}, "", {"eth0 10.20.30.40/24"}},
      {"10.99.0.0/16", {addr("eth0", "10.0.0.5", 8)}, "", {"eth0 10.0.0.5/8"}},
      // A host address inside the pool, and neighbours just outside it.
      {"10.99.0.0/16", {addr("eth0", "10.99.255.255", 32)}, "", {"eth0 10.99.255.255/32"}},
      {"10.99.0.0/16", {addr("eth0", "10.100.0.1", 16), addr("eth1", "10.98.255.255", 16)}, "", {}},
      // Loopback, IPv6 and the TUN interface itself never count.
      {"127.0.0.0/8", {addr("lo", "127.0.0.1", 8)}, "", {}},
      {"10.99.0.0/16",
       {addr("lo", "127.0.0.1", 0), addr("eth0", "fd00::1", 64), addr("eth0", "::ffff:10.99.0.1", 128)},
       "",
       {}},
      {"10.99.0.0/16",
       {addr("quarno0", "10.99.0.7", 32), addr("eth0", "10.99.8.1", 24)},
       "quarno0",
       {"eth0 10.99.8.1/24"}},
      // Without a requested name the TUN interface's own address counts too.
      {"10.99.0.0/16", {addr("quarno0", "10.99.0.7", 32)}, "", {"quarno0 10.99.0.7/32"}},
      // A mask that is no run of ones lists as /0: its network is everything.
      {"10.99.0.0/16", {addr("odd0", "192.168.1.1", 0)}, "", {"odd0 192.168.1.1/0"}},
      // Conflicts come in the order listed.
      {"10.99.0.0/16",
       {addr("b0", "10.99.1.1", 24), addr("x0", "192.168.0.1", 24), addr("a0", "10.0.0.1", 8)},
       "",
       {"b0 10.99.1.1/24", "a0 10.0.0.1/8"}},
      // An IPv6 pool has no IPv4 neighbours.
      {"fd00::/64", {addr("eth0", "10.99.0.1", 16)}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflicts(c.pool, c.addrs, c.tun), c.want) << c.pool << " tun=" << c.tun;
  }
}

TEST(PoolConflict, ErrorText) {
  const auto pool = *wireguard::Prefix::parse("10.99.0.0/16");
  const std::vector<wgnet::PoolConflict> two = {{"wlan0", "10.99.3.7/16"}, {"eth1", "10.0.0.5/8"}};
  EXPECT_EQ(wgnet::PoolConflictError(pool, two).text(),
            "Quarno ag araligi 10.99.0.0/16 yerel arayuzlerle cakisiyor: wlan0 (10.99.3.7/16), eth1 (10.0.0.5/8). "
            "Tam ag katmani (Mod B) baslatilmadi. Cozum: panelde Quarno Net > Ag araligi'ndan baska bir aralik secin "
            "(ornek 10.99.0.0/16; hic dugum kayitliyken degistirilebilir) veya cakisan arayuzu kapatin");
}

TEST(PoolConflict, MaskBits) {
  struct Case {
    std::vector<std::uint8_t> mask;
    int want;
  };
  const std::vector<Case> cases = {
      {{255, 255, 0, 0}, 16}, {{255, 255, 255, 255}, 32},
      {{0, 0, 0, 0}, 0},      {{255, 255, 240, 0}, 20},
      {{255, 0, 255, 0}, 0},  {{255, 255, 0, 1}, 0},
      {{255, 253, 0, 0}, 0},  {std::vector<std::uint8_t>(8, 255), 64},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> mask = c.mask;
    if (mask.size() == 8) mask.resize(16, 0);
    EXPECT_EQ(wgnet::detail::maskBits(mask), c.want) << ::testing::PrintToString(c.mask);
  }
}

TEST(PoolConflict, PrefixTextAsListed) {
  EXPECT_EQ(addr("wlan0", "10.99.3.7", 16).prefixText(), "10.99.3.7/16");
  EXPECT_EQ(addr("eth0", "fd00::5", 64).prefixText(), "fd00::5/64");
}

}  // namespace
