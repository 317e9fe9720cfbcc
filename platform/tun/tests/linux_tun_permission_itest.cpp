// Without the rights for a TUN device, both ways the kernel refuses it carry
// the permission identity: the open of a node the user may not open (EACCES),
// and naming the interface without CAP_NET_ADMIN (EPERM).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/forked.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unprivileged.hpp"
#include "tun/linux_tun.hpp"

namespace {

constexpr int kPermission = 0;
constexpr int kOtherError = 1;
constexpr int kCreated = 2;
constexpr int kCannotSetUp = 3;

// In the child: the outcome of createTUN as nobody, after `prepare` (run as root).
int createAsNobody(const std::function<std::string()>& prepare) {
  // The child's own network namespace, so an unexpected success leaves nothing behind.
  std::string why = ::unshare(CLONE_NEWNET) == 0 ? prepare() : std::string("unshare(CLONE_NEWNET) failed");
  if (why.empty()) why = fixtures::dropToNobody();
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return kCannotSetUp;
  }
  auto dev = tun::createTUN("qnperm0", 1400);
  if (dev) return kCreated;
  std::fprintf(stderr, "%s\n", dev.error().text().c_str());
  const auto wrapped = dev.error().wrap("outer");
  return wrapped.is(tun::errPermission()) ? kPermission : kOtherError;
}

TEST(LinuxTunPermission, RefusedOpenAndRefusedInterfaceBothCarryTheIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  auto scratch = fixtures::TempDir::create("tun-perm");
  ASSERT_TRUE(scratch) << scratch.error().text();

  struct Case {
    const char* name;
    std::function<std::string()> prepare;
  };
  const std::vector<Case> cases = {
      // The system's own node: 0600 root refuses the open (0666 would refuse the interface).
      {"open refused", [] { return std::string(); }},
      // A node everyone may open: the interface request is refused.
      {"TUNSETIFF refused", [&] { return fixtures::openTunNodeForAll(scratch->path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = fixtures::runForked([&] { return createAsNobody(c.prepare); });
    ASSERT_TRUE(end.exited());
    if (end.code == kCannotSetUp) {
      std::printf("[  SKIPPED ] %s: could not set up (see the child's output)\n", c.name);
      continue;
    }
    EXPECT_EQ(end.code, kPermission);
  }
}

TEST(LinuxTunPermission, OtherFailuresHaveNoIdentity) {
  auto tooLong = tun::createTUN("a-name-longer-than-fifteen", 1400);
  ASSERT_FALSE(tooLong);
  EXPECT_FALSE(tooLong.error().is(tun::errPermission()));
}

}  // namespace
