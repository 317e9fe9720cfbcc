// The direct socket's local candidates in a network namespace of the test's
// own, where the interfaces and their addresses are the test's to choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/host_port.hpp"
#include "direct_conn.hpp"
#include "fixtures/child_process.hpp"
#include "netstack_fixture/namespace.hpp"

namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

using wgnet::detail::directConn;

std::vector<std::string> texts(const std::vector<wireguard::AddrPort>& eps, std::uint16_t wantPort) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    EXPECT_EQ(e.port, wantPort);
    out.push_back(e.addr.toString());
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> candidates(bool allowLoopback) {
  auto dc = directConn::open(base::Logger(), allowLoopback);
  EXPECT_TRUE(dc.has_value());
  if (!dc) return {};
  return texts((*dc)->localCandidates(), (*dc)->localPort());
}

TEST(LocalCandidates, FilterAndLimit) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  ASSERT_TRUE(fixtures::runIp("link add dcand0 type veth peer name dcand1"));
  ASSERT_TRUE(fixtures::runIp("link set dcand0 up"));
  ASSERT_TRUE(fixtures::runIp("link set dcand1 up"));
  // Link-local and unique-local addresses on the second end: only the latter
  // is offered (both ends also get link-local IPv6 addresses of their own).
  ASSERT_TRUE(fixtures::runIp("addr add 169.254.3.3/16 dev dcand1"));
  ASSERT_TRUE(fixtures::runIp("-6 addr add fe80::3/64 dev dcand1 nodad"));
  ASSERT_TRUE(fixtures::runIp("-6 addr add fd00:9::5/64 dev dcand1 nodad"));
  EXPECT_EQ(sorted(candidates(false)), (std::vector<std::string>{"fd00:9::5"}));
  EXPECT_EQ(sorted(candidates(true)), (std::vector<std::string>{"127.0.0.1", "::1", "fd00:9::5"}));

  // Ten more addresses on the first end: the first eight listed are offered.
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) {
    ten.push_back("10.9.0." + std::to_string(i));
    ASSERT_TRUE(fixtures::runIp("addr add " + ten.back() + "/24 dev dcand0"));
  }
  EXPECT_EQ(candidates(false), std::vector<std::string>(ten.begin(), ten.begin() + 8));
  auto withLoopback = std::vector<std::string>{"127.0.0.1"};
  withLoopback.insert(withLoopback.end(), ten.begin(), ten.begin() + 7);
  EXPECT_EQ(candidates(true), withLoopback);
  ASSERT_TRUE(fixtures::runIp("link del dcand0"));
}

}  // namespace
