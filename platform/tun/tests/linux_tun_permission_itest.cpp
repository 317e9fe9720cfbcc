// Without the rights for a TUN device, both ways the kernel refuses it carry
// the permission identity: the open of a node the user may not open (EACCES),
// and naming the interface without CAP_NET_ADMIN (EPERM).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "fixtures/unprivileged.hpp"
#include "tun/linux_tun.hpp"

namespace {

TEST(LinuxTunPermission, RefusedOpenAndRefusedInterfaceBothCarryTheIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  auto scratch = fixtures::TempDir::create("tun-perm");
  ASSERT_TRUE(scratch) << scratch.error().text();
  for (const auto& refusal : fixtures::tunRefusals(scratch->path())) {
    SCOPED_TRACE(refusal.name);
    // A network namespace of the child's own, so an unexpected success leaves nothing behind.
    const auto prepare = [&] {
      return ::unshare(CLONE_NEWNET) == 0 ? refusal.prepare() : std::string("unshare(CLONE_NEWNET) failed");
    };
    const auto end = fixtures::runAsNobody(prepare, [] {
      auto dev = tun::createTUN("qnperm0", 1400);
      if (dev) return 2;
      std::fprintf(stderr, "%s\n", dev.error().text().c_str());
      return dev.error().wrap("outer").is(tun::errPermission()) ? 0 : 1;
    });
    if (!end.notSetUp.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", refusal.name, end.notSetUp.c_str());
      continue;
    }
    EXPECT_EQ(end.code, 0);
  }
}

TEST(LinuxTunPermission, OtherFailuresHaveNoIdentity) {
  auto tooLong = tun::createTUN("a-name-longer-than-fifteen", 1400);
  ASSERT_FALSE(tooLong);
  EXPECT_FALSE(tooLong.error().is(tun::errPermission()));
}

}  // namespace
