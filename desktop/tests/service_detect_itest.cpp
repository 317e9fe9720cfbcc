// One detection tick against the installed-agent stand-in: its duration when
// the agent answers, and its bound when the agent stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "installed/service_detect.hpp"
#include "installed_agent.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using stdio_test::InstalledAgent;

TEST(DetectionTick, AStalledAgentEndsTheTickWithinTheConnectAndReplyDeadlines) {
  desktop::testing::ScratchDir dir;
  auto agent = InstalledAgent::start(dir / "ctl.sock", dir / "table.json", R"({"status": {"silent": true}})");
  ASSERT_TRUE(agent) << agent.error().text();
  const std::vector<localctl::Endpoint> candidates{{dir / "none.sock", false}, {(*agent)->socket().string(), true}};
  localctl::Timings t;
  t.connect = 100ms;
  t.exchange = 300ms;

  auto began = std::chrono::steady_clock::now();
  desktop::ServiceState stalled = desktop::detectAt(candidates, t);
  const auto stalledTook = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(stalled.Found);
  EXPECT_FALSE(stalled.Denied);
  EXPECT_NE(stalled.Err.find("i/o timeout"), std::string::npos) << stalled.Err;
  EXPECT_GE(stalledTook, t.exchange);
  EXPECT_LT(stalledTook, t.connect + t.exchange + 500ms);

  (*agent)->setTable(R"({"status": {"reply": {"state": "connected", "connected": true, "tun": {"active": false}}}})");
  began = std::chrono::steady_clock::now();
  desktop::ServiceState found = desktop::detectAt(candidates, t);
  const auto foundTook = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(found.Found);
  EXPECT_TRUE(found.Service);
  std::printf(
      "one detection tick: %.1f ms against the stand-in, %.1f ms against a stalled agent (%lld+%lld ms limits)\n",
      std::chrono::duration<double, std::milli>(foundTook).count(),
      std::chrono::duration<double, std::milli>(stalledTook).count(), static_cast<long long>(t.connect.count()),
      static_cast<long long>(t.exchange.count()));
}

}  // namespace
