// The Linux driver against the real system, in a network namespace of the
// test's own: the TUN interface under the requested name, `ip` giving it its
// address, MTU and route, the undo taking the route away, and the refusal
// for missing rights as the text that tells how to get them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unprivileged.hpp"
#include "netstack_fixture/namespace.hpp"
#include "run_await.hpp"
#include "tun/linux_tun.hpp"
#include "wgnet/os_net.hpp"

namespace {

const std::string kNoNamespace = netstack::fixture::enterNetNamespace();
const std::string kRootText =
    "tun olusturulamadi: root yetkisi gerekli. Quarno'i sistem hizmeti olarak kurun: sudo quarno service install && "
    "sudo quarno net up";

using wgnet::testing::runAwait;

std::string show(const std::string& ipArgs) { return fixtures::runShell("ip " + ipArgs).output; }

// Forked first, before any test of this file has started a thread.
TEST(LinuxOSNetns, WithoutRightsTheTUNIsRefusedWithTheRootText) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  auto scratch = fixtures::TempDir::create("tun-perm");
  ASSERT_TRUE(scratch);
  for (const auto& refusal : fixtures::tunRefusals(scratch->path())) {
    SCOPED_TRACE(refusal.name);
    const auto end = fixtures::runAsNobody(refusal.prepare, [] {
      auto dev = wgnet::linuxOS()->CreateTUN("quarno0", 1280);
      if (dev) return 2;
      std::fprintf(stderr, "%s\n", dev.error().text().c_str());
      return dev.error().text() == kRootText && dev.error().is(tun::errPermission()) ? 0 : 1;
    });
    if (!end.notSetUp.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", refusal.name, end.notSetUp.c_str());
      continue;
    }
    EXPECT_EQ(end.code, 0);
  }
}

TEST(LinuxOSNetns, ConfigureGivesAddressMTUAndRouteAndTheUndoTakesTheRoute) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  auto os = wgnet::linuxOS();
  auto dev = os->CreateTUN("quarno0", 1420);
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(*(*dev)->Name(), "quarno0");

  const auto self = boost::asio::ip::make_address_v4("10.99.0.7");
  const auto pool = *wireguard::Prefix::parse("10.99.0.0/16");
  auto undo = runAwait(os->Configure(**dev, self, pool, 1280));
  ASSERT_TRUE(undo) << undo.error().text();
  EXPECT_NE(show("-o addr show dev quarno0").find("inet 10.99.0.7/32"), std::string::npos);
  const auto link = show("-o link show dev quarno0");
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(show("route show 10.99.0.0/16").find("dev quarno0"), std::string::npos);

  // The same steps again: the address is there already, and the tool's first line says so.
  auto again = runAwait(os->Configure(**dev, self, pool, 1280));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("ip basarisiz: ")) << again.error().text();
  EXPECT_EQ(again.error().text().find('\n'), std::string::npos);

  runAwait([&]() -> boost::asio::awaitable<bool> {
    co_await (*undo)();
    co_return true;
  }());
  EXPECT_EQ(show("route show 10.99.0.0/16"), "");
  ASSERT_TRUE((*dev)->Close());
  EXPECT_EQ(show("-o link show dev quarno0").find("quarno0:"), std::string::npos);
}

}  // namespace
