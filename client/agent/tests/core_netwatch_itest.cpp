// The network watch against real interfaces: inside a network namespace of
// its own the test adds addresses and expects the service to hear of them.
#include <gmock/gmock.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"

namespace agent::testing {
namespace {

bool sh(const std::string& command) { return fixtures::runShell(command).exit == 0; }

// Runs `body` on a thread moved into a new network namespace, where every
// thread and process it starts lives too; the reason when there is none.
std::string inNewNetns(const std::function<void()>& body) {
  std::string skip;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace: unshare: ") + std::strerror(errno);
      return;
    }
    if (!sh("ip link set lo up") || !sh("ip link add qn0 type veth peer name qn1") || !sh("ip link set qn0 up") ||
        !sh("ip link set qn1 up")) {
      skip = "the namespace's links could not be set up with ip";
      return;
    }
    body();
  });
  t.join();
  return skip;
}

TEST(AgentNetworkWatch, AddedAddressesReachTheServiceAndTheLiveLinkStays) {
  const std::string skip = inNewNetns([] {
    auto o = pinnedOptions();
    o.timings.NetWatchTick = 50ms;
    o.timings.NetChangePing = 1s;
    auto l = connectAgent(std::move(o));
    ASSERT_TRUE(l.conn);
    auto hello = l.conn->awaitHello(5000ms);
    ASSERT_TRUE(hello);
    EXPECT_THAT(hello->IPs, ::testing::IsEmpty()) << "only loopback and link-local addresses so far";

    ASSERT_TRUE(sh("ip addr add 10.77.0.2/24 dev qn0"));
    ASSERT_TRUE(sh("ip addr add fd77::2/64 dev qn1 nodad"));
    std::vector<std::string> ips;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (ips.size() < 2 && std::chrono::steady_clock::now() < end) {
      auto update = awaitRecord<protocol::DeviceUpdate>(*l.conn, "device_update", 1000ms);
      if (update) ips = update->IPs;
    }
    EXPECT_EQ(ips, (std::vector<std::string>{"10.77.0.2", "fd77::2"}));
    EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 500ms)) << "the link answered its ping";
    EXPECT_TRUE(l.agent->logLinesWith("ag degisti").empty());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace agent::testing
