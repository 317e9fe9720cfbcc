// The interface listing and the pool check against interfaces the test makes
// in a network namespace of its own: only interfaces that are up are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/child_process.hpp"
#include "netstack_fixture/namespace.hpp"
#include "wgnet/os_net.hpp"

namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

std::vector<std::string> listed(const std::vector<wgnet::IfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.Iface + " " + a.prefixText());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LocalIfaceAddrs, UpInterfacesWithTheirMasksAndTheConflictsAmongThem) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  ASSERT_TRUE(fixtures::runIp("link set lo up"));
  ASSERT_TRUE(fixtures::runIp("link add qnup0 type veth peer name qndown0"));
  ASSERT_TRUE(fixtures::runIp("link set qnup0 up"));
  ASSERT_TRUE(fixtures::runIp("addr add 10.99.3.7/16 dev qnup0"));
  ASSERT_TRUE(fixtures::runIp("addr add 192.168.50.2/24 dev qnup0"));
  ASSERT_TRUE(fixtures::runIp("-6 addr add fd00:5::2/64 dev qnup0 nodad"));
  // The other end stays down: its address inside 10.98.0.0/16 is not listed.
  ASSERT_TRUE(fixtures::runIp("addr add 10.98.0.1/16 dev qndown0"));

  auto addrs = wgnet::LocalIfaceAddrs();
  ASSERT_TRUE(addrs) << addrs.error().text();
  const auto all = listed(*addrs);
  for (const auto* want :
       {"lo 127.0.0.1/8", "lo ::1/128", "qnup0 10.99.3.7/16", "qnup0 192.168.50.2/24", "qnup0 fd00:5::2/64"})
    EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want;
  for (const auto& a : *addrs) EXPECT_NE(a.Iface, "qndown0");

  struct Case {
    const char* pool;
    std::string tun;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.99.0.0/16", "", {"qnup0 10.99.3.7/16"}},
      {"10.98.0.0/16", "", {}},
      {"10.99.0.0/16", "qnup0", {}},
      {"192.168.0.0/16", "", {"qnup0 192.168.50.2/24"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& conflict : wgnet::CheckPoolConflict(*wireguard::Prefix::parse(c.pool), *addrs, c.tun))
      got.push_back(conflict.Iface + " " + conflict.Prefix);
    EXPECT_EQ(got, c.want) << c.pool;
  }
  ASSERT_TRUE(fixtures::runIp("link del qnup0"));
}

}  // namespace
