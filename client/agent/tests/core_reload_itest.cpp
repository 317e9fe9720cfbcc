// A configuration reload applied to a running agent: what it reports as
// changed, what it leaves alone, and the renewed link for a new address.
#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core_itest_util.hpp"
#include "fixtures/temp_dir.hpp"

namespace agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class AgentReload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create("reload");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    cfg_ = (*dir_ / "config.json").string();
  }
  // A running agent whose file matches its options: terminal on, screen off.
  linked start(bool tokenExplicit = false) {
    auto o = pinnedOptions();
    o.ConfigPath = cfg_;
    o.NoTerminal = false;
    o.NoScreen = true;
    o.TokenExplicit = tokenExplicit;
    auto l = connectAgent(std::move(o));
    if (l.srv) writeConfig(l.srv->hostPort(), "test-token", true, false, false);
    return l;
  }
  void writeConfig(const std::string& server, const std::string& token, bool terminal, bool screen, bool deploy) {
    std::ofstream(cfg_, std::ios::trunc) << R"({"server_addr":")" << server << R"(","token":")" << token
                                         << R"(","enable_terminal":)" << (terminal ? "true" : "false")
                                         << R"(,"enable_screen":)" << (screen ? "true" : "false")
                                         << R"(,"enable_deploy":)" << (deploy ? "true" : "false") << "}";
  }
  base::Result<localctl::ReloadInfo> reload(Agent& a) { return a.Reload(base::Context::background()); }

  std::optional<fixtures::TempDir> dir_;
  std::string cfg_;
};

TEST_F(AgentReload, TheSameValuesChangeNothing) {
  auto l = start();
  ASSERT_TRUE(l.conn);
  auto r = reload(l.agent->agent());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->Changed, IsEmpty());
  EXPECT_FALSE(r->Reconnecting);
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 200ms));
}

TEST_F(AgentReload, SwitchesAndDeployAreReportedEachOnItsOwn) {
  auto l = start();
  ASSERT_TRUE(l.conn);
  writeConfig(l.srv->hostPort(), "test-token", true, false, true);
  auto r = reload(l.agent->agent());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Changed, ElementsAre("deploy_restart"));
  EXPECT_FALSE(r->Reconnecting);

  writeConfig(l.srv->hostPort(), "test-token", false, true, false);
  r = reload(l.agent->agent());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Changed, ElementsAre("terminal", "screen"));
  const auto caps = l.agent->agent().Caps();
  EXPECT_FALSE(caps.TerminalCap);
  EXPECT_TRUE(caps.ScreenCap);
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 200ms));
}

TEST_F(AgentReload, ATokenTheHostSetIsKeptAndANewServerRenewsTheLink) {
  auto l = start(true);
  ASSERT_TRUE(l.conn);
  writeConfig(l.srv->hostPort(), "other-token", true, false, false);
  auto r = reload(l.agent->agent());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Changed, IsEmpty()) << "the host's token wins";

  auto next = startServer();
  ASSERT_TRUE(next);
  writeConfig(next->hostPort(), "other-token", true, false, false);
  r = reload(l.agent->agent());
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Changed, ElementsAre("server"));
  EXPECT_TRUE(r->Reconnecting);
  ASSERT_TRUE(l.agent->awaitState(StateConnected, 5s));
  auto c = next->awaitConnection(5000ms);
  ASSERT_TRUE(c) << "the renewed link goes to the new address";
  EXPECT_EQ(c->upgrade().header("Authorization"), "Bearer test-token");
  EXPECT_EQ(l.agent->agent().StatusInfo().Server, next->hostPort());
}

// The "connected" status comes before the link is the agent's current one:
// a reload in between must still renew it.
TEST_F(AgentReload, ANewServerDuringTheHandshakeStillRenewsTheLink) {
  auto first = startServer();
  auto next = startServer();
  ASSERT_TRUE(first && next);
  writeConfig(next->hostPort(), "test-token", true, false, false);
  auto self = std::make_shared<std::atomic<Agent*>>(nullptr);
  auto reloaded = std::make_shared<std::promise<base::Result<localctl::ReloadInfo>>>();
  auto o = optionsFor(*first);
  o.ConfigPath = cfg_;
  o.NoScreen = true;
  o.OnStatus = [self, reloaded, once = std::make_shared<std::once_flag>()](const Status& s) {
    if (s.State != StateConnected) return;
    std::call_once(*once, [&] {
      while (self->load() == nullptr) std::this_thread::sleep_for(1ms);
      reloaded->set_value(self->load()->Reload(base::Context::background()));
    });
  };
  runningAgent a(std::move(o));
  self->store(&a.agent());
  auto r = reloaded->get_future().get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->Changed, ElementsAre("server"));
  EXPECT_TRUE(next->awaitConnection(3000ms)) << "the link of the old address was renewed";
}

TEST_F(AgentReload, AnUnreadableFileChangesNothing) {
  auto l = start();
  ASSERT_TRUE(l.conn);
  std::ofstream(cfg_, std::ios::trunc) << "{broken";
  auto r = reload(l.agent->agent());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("ayar dosyasi okunamadi: "));
  EXPECT_TRUE(l.agent->agent().Caps().TerminalCap);
}

}  // namespace
}  // namespace agent::testing
