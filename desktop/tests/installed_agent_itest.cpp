// The installed-agent stand-in as the desktop's tests use it: scripted steps
// per op in turn, refusals, ops it does not know, a table rewritten while it
// runs, and its request log.
#include <gtest/gtest.h>

#include "installed_agent.hpp"
#include "localctl/errors.hpp"
#include "scratch_dir.hpp"
#include "support/ctl_sync.hpp"

namespace {

using stdio_test::InstalledAgent;

TEST(InstalledAgentStandIn, AnswersFromItsTableStepByStepAndLogsEveryRequest) {
  desktop::testing::ScratchDir dir;
  auto agent = InstalledAgent::start(dir / "ctl.sock", dir / "table.json", R"({
      "net_up": [{"reply": {"tun": {"active": true, "connected": true}}}, {"error": "nope", "code": "denied"}],
      "net_status": {"unknown": true}})");
  ASSERT_TRUE(agent) << agent.error().text();
  const localctl::Endpoint ep{(*agent)->socket().string(), true};
  const localctl::Timings t{};

  auto first = desktop::callAgent(ep, "net_up", t);
  ASSERT_FALSE(first.err) << first.err->text();
  ASSERT_TRUE(first.response.Tun);
  EXPECT_TRUE(first.response.Tun->Active);
  for (int i = 0; i < 2; ++i) {  // the last step repeats
    auto refused = desktop::callAgent(ep, "net_up", t);
    ASSERT_TRUE(refused.err);
    EXPECT_TRUE(refused.err->is(localctl::ErrDenied)) << refused.err->text();
  }
  EXPECT_TRUE(localctl::IsUnsupported(desktop::callAgent(ep, "net_status", t).err));
  EXPECT_TRUE(localctl::IsUnsupported(desktop::callAgent(ep, "no_such_op", t).err));
  // Without an entry, a known op gets its handler's answer.
  auto status = desktop::callAgent(ep, "status", t);
  ASSERT_FALSE(status.err) << status.err->text();
  EXPECT_GT(status.response.PID, 0);

  (*agent)->setTable(R"({"status": {"error": "kapali"}})");
  auto changed = desktop::callAgent(ep, "status", t);
  ASSERT_TRUE(changed.err);
  EXPECT_EQ(changed.err->text(), "kapali");

  EXPECT_EQ((*agent)->ops(),
            (std::vector<std::string>{"net_up", "net_up", "net_up", "net_status", "no_such_op", "status", "status"}));
}

TEST(InstalledAgentStandIn, ASilentStepHoldsTheCallerUntilItsDeadline) {
  desktop::testing::ScratchDir dir;
  auto agent = InstalledAgent::start(dir / "ctl.sock", dir / "table.json", R"({"status": {"silent": true}})");
  ASSERT_TRUE(agent) << agent.error().text();
  localctl::Timings t;
  t.exchange = std::chrono::milliseconds(200);
  const auto began = std::chrono::steady_clock::now();
  auto r = desktop::callAgent({(*agent)->socket().string(), true}, "status", t);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->text().find("i/o timeout"), std::string::npos) << r.err->text();
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
