#include <gtest/gtest.h>

#include "agent/agent.hpp"
// A host includes the agent without the JSON layer; only the encoding of its
// records needs that.
#ifdef QN_JSON
#error "agent/agent.hpp pulls in the JSON layer"
#endif
#include "agent/status_json.hpp"

namespace agent {
namespace {

TEST(AgentBeforeRun, CapsAreAllFalseAndNothingChanges) {
  Options o;
  o.ServerAddr = "127.0.0.1:1";
  Agent a(std::move(o));
  EXPECT_EQ(a.Caps(), Caps{});
  EXPECT_EQ(a.SetCaps(true, true), Caps{});
  EXPECT_EQ(a.Caps(), Caps{});
  a.CloseSessions();
  EXPECT_EQ(a.LastStatus().State, "");
}

TEST(AgentRun, RunsOnceAndACancelledContextStopsIt) {
  Options o;
  o.ServerAddr = "127.0.0.1:1";
  o.Insecure = true;
  o.Token = "t";
  std::vector<std::string> states;
  o.OnStatus = [&](const Status& s) { states.push_back(s.State); };
  Agent a(std::move(o));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_TRUE(a.Run(ctx));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "connecting");
  EXPECT_EQ(states.back(), "stopped");
  EXPECT_TRUE(a.Caps().TerminalCap);
  auto caps = a.SetCaps(false, std::nullopt);
  EXPECT_FALSE(caps.TerminalCap);
  EXPECT_FALSE(caps.TerminalEff);
  EXPECT_TRUE(caps.ScreenCap);
  EXPECT_FALSE(a.Run(ctx));
}

TEST(StatusJSON, UsesTheHostsKeys) {
  Status s;
  s.State = "connected";
  s.Message = "baglandi";
  s.ClientID = "c";
  s.Tunnels = {Tunnel{{"a.example"}, "http://x"}};
  s.Since = base::Time::fromUnix(0);
  s.TerminalActive = 1;
  auto j = base::json::encode(s);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            R"({"state":"connected","message":"baglandi","client_id":"c","tunnels":[{"hostnames":["a.example"],"target":"http://x"}],"since":"1970-01-01T00:00:00Z","terminal_active":1,"screen_active":0})");
}

}  // namespace
}  // namespace agent
