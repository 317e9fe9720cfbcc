// Events, notifications, window and flyout control, the deploy state and the
// seams, with a recording shell and no agent.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "app_support.hpp"
#include "catalogue/catalogue.hpp"
#include "desktop/app_calls.hpp"

namespace desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using AppEvents = AppTest;

agent::Status state(const std::string& s, const std::string& message = "") {
  agent::Status st;
  st.State = s;
  st.Message = message;
  return st;
}

TEST_F(AppEvents, TransitionsNotifyAsTheTableSays) {
  struct Case {
    const char* name;
    std::vector<std::string> states;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"first connect", {"connecting", "connected"}, {"connected"}},
      {"drop and return",
       {"connecting", "connected", "reconnecting", "connected"},
       {"connected", "disconnected", "reconnected"}},
      {"fatal after connected", {"connected", "fatal"}, {"connected", "disconnected"}},
      {"user disconnects", {"connected", "stopped"}, {"connected"}},
      {"a stop between resets wasUp", {"connected", "stopped", "connecting", "connected"}, {"connected", "connected"}},
      {"repeats say nothing", {"connecting", "connecting", "reconnecting", "reconnecting"}, {}},
  };
  for (const auto& c : cases) {
    make();
    for (const auto& s : c.states) app->publish(state(s, "kopma: " + s));
    app.reset();  // joins the notification tasks
    // Each notification is a task of its own: they may arrive in any order.
    EXPECT_THAT(notes.kinds(), ::testing::UnorderedElementsAreArray(c.kinds)) << c.name;
    notes.ids.clear();
    notes.titles.clear();
    notes.bodies.clear();
  }
}

// The agent stamps every status it sends; a terminal opening re-sends the
// connected status. The page counts the connection's age from "since", so it
// stays at the moment the link came up until the link comes up again.
TEST_F(AppEvents, SinceStaysWhenTheLinkCameUpUntilItComesUpAgain) {
  make();
  auto stamped = [](const std::string& s, int terminals) {
    agent::Status st = state(s);
    st.Since = base::Time::now();
    st.TerminalActive = terminals;
    return st;
  };
  auto step = [&](const std::string& s, int terminals = 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->publish(stamped(s, terminals));
    return std::string(shell.events().back().json().at("since").as_string());
  };
  step("connecting");
  const std::string up = step("connected");
  EXPECT_EQ(step("connected", 1), up) << "a terminal opened";
  EXPECT_EQ(step("connected", 0), up) << "it closed";
  EXPECT_EQ(*base::json::encode(app->GetStatus().Since), "\"" + up + "\"");
  EXPECT_NE(step("reconnecting"), up);
  const std::string again = step("connected");
  EXPECT_NE(again, up) << "the link came up again";
  EXPECT_EQ(step("connected", 2), again);
}

TEST_F(AppEvents, NotificationsCarryTitleBodyAndATimedIdentifier) {
  make();
  app->publish(state("connected"));
  app->publish(state("reconnecting", "baglanti koptu"));
  ASSERT_TRUE(notes.waitCount(2));
  app.reset();
  // Two tasks: either may arrive first.
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < notes.ids.size(); ++i)
    seen.push_back(notes.ids[i].substr(0, notes.ids[i].find('-')) + "|" + notes.titles[i] + "|" + notes.bodies[i]);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(
                        "connected|Quarno connected|Your tunnels are ready.",
                        "disconnected|Quarno disconnected|The app tries again by itself.\nbaglanti koptu"));
  for (const auto& id : notes.ids) EXPECT_THAT(id, ::testing::MatchesRegex("[a-z]+-[0-9]{6}\\.[0-9]{3}"));
}

// The agent writes Turkish; a drop's notification leads with what the app
// does next in the user's language and keeps the agent's text below it.
TEST_F(AppEvents, ADropsNotificationSpeaksTheUsersLanguage) {
  struct Case {
    const char *lang, *state, *message, *body;
  };
  const Case cases[] = {
      {"en", "fatal", "token gecersiz", "The app will not try again; the window shows why.\ntoken gecersiz"},
      {"ja", "reconnecting", "baglanti koptu", "アプリが自動で再接続を試みています。\nbaglanti koptu"},
      {"zh", "reconnecting", "", "应用会自动重试。"},
  };
  for (const auto& c : cases) {
    make();
    ASSERT_EQ(app->SetLanguage(c.lang), "");
    app->publish(state("connected"));
    app->publish(state(c.state, c.message));
    ASSERT_TRUE(notes.waitCount(2)) << c.lang;
    app.reset();
    EXPECT_THAT(notes.bodies, ::testing::Contains(c.body)) << c.lang << " " << c.state;
    notes.ids.clear();
    notes.titles.clear();
    notes.bodies.clear();
  }
}

TEST_F(AppEvents, NoNotificationBeforeStartupOrWhenSwitchedOff) {
  make(false);
  app->publish(state("connected"));
  app->startup(&shell);
  ASSERT_EQ(app->SetNotifications(false), "");
  app->publish(state("reconnecting"));
  app->publish(state("connected"));
  app.reset();
  EXPECT_THAT(notes.kinds(), IsEmpty());
}

TEST_F(AppEvents, NotificationsNeverRunOnTheCallersThread) {
  // Shared with the notifier, which may still be leaving it (or be called
  // again while the application object ends) after this test's body.
  auto gate = std::make_shared<std::mutex>();
  gate->lock();
  deps.notify = [this, gate](const std::string& id, const std::string&, const std::string&) {
    std::lock_guard wait(*gate);  // blocks until the test lets it go
    notes.add(id, "", "");
    return base::Result<void>{};
  };
  make();
  app->publish(state("connected"));  // returns although the notifier is stuck
  EXPECT_THAT(notes.kinds(), IsEmpty());
  gate->unlock();
  ASSERT_TRUE(notes.waitCount(1));
}

TEST_F(AppEvents, DisconnectWithoutAgentPublishesStoppedAndEventsWaitForStartup) {
  make(false);
  app->Disconnect();
  EXPECT_EQ(app->GetStatus().State, "stopped");
  EXPECT_EQ(app->GetStatus().Message, "disconnected");
  EXPECT_THAT(shell.events(), IsEmpty());
  app->startup(&shell);
  app->Disconnect();
  ASSERT_THAT(shell.eventNames(), ElementsAre("status"));
  EXPECT_EQ(shell.events()[0].json().at("message"), "disconnected");
}

TEST_F(AppEvents, AFatalSayingAlreadyConnectedStartsOneDetection) {
  make();
  app->publish(state("fatal", "cihaz anahtari baska bir istemcide bagli (409)"));
  app->publish(state("fatal", "Device ALREADY CONNECTED elsewhere"));
  app->publish(state("fatal", "sunucu deneme siniri (429)"));
  app.reset();                          // joins the ticks
  EXPECT_EQ(detections.load(), 1 + 2);  // the one at start-up, then one per matching fatal
}

TEST_F(AppEvents, ConnectRefusesWhileAnotherAgentHoldsTheLinkOrWithoutToken) {
  make();
  EXPECT_EQ(app->Connect(), tm("app.tokenEmpty"));
  serviceFound = true;
  EXPECT_EQ(app->Connect(), tm("svc.active"));
  EXPECT_TRUE(app->GetDeployState(false).Service);
  EXPECT_EQ(app->CurrentShare(), "");
}

TEST_F(AppEvents, SeamsAnswerWhatTheirFullFormsAnswerWhenTheyFindNothing) {
  make();
  const NetTunView tun = app->NetTunStatus();
  EXPECT_TRUE(tun.OK);
  EXPECT_TRUE(tun.NeedElevation);
  EXPECT_EQ(tun.Error, tm("net.connectFirst"));
  const std::string tunJSON = *base::json::encode(app->NetTunUp());
  EXPECT_NE(tunJSON.find(R"("peers":[])"), std::string::npos);

  // No agent runs at all: the shares page asks to connect.
  const std::string view = *base::json::encode(app->NetShareState());
  EXPECT_NE(view.find(R"("ok":false)"), std::string::npos);
  EXPECT_NE(view.find(R"("reason":"connect")"), std::string::npos);
  for (const char* list : {R"("shares":[])", R"("access":[])", R"("binds":[])", R"("devices":[])"})
    EXPECT_NE(view.find(list), std::string::npos) << list;
  EXPECT_EQ(app->NetShareDelete("x").Error, tm("ns.err.connect"));
  EXPECT_EQ(app->NetAccessOpen("x", 0).Error, tm("ns.err.connect"));

  EXPECT_FALSE(app->GetServiceState().Found);
  EXPECT_EQ(app->GetVersion(), "0.4.7");
  EXPECT_EQ(app->GetUpdateInfo().Current, "0.4.7");
  EXPECT_EQ(app->Platform(), "linux");
}

TEST_F(AppEvents, OpenBrowserTakesOnlyExactHttpSchemes) {
  make();
  for (const char* url : {"https://a.example/x", "http://b.example", "HTTPS://c.example", "file:///etc/passwd",
                          "javascript:alert(1)", " https://d.example"})
    app->OpenBrowser(url);
  EXPECT_THAT(shell.requests(), ElementsAre("open https://a.example/x", "open http://b.example"));
}

TEST_F(AppEvents, WindowOperationsWaitForTheShellAndFollowVisibility) {
  make(false);
  app->HideWindow();
  EXPECT_TRUE(app->visible());  // no shell yet: nothing happens
  EXPECT_TRUE(app->CopyClipboard("x").has_value());
  app->startup(&shell);
  app->HideWindow();
  EXPECT_FALSE(app->visible());
  app->onSecondInstance();
  EXPECT_TRUE(app->visible());
  EXPECT_FALSE(app->beforeClose());
  app->QuitApp();
  EXPECT_THAT(shell.requests(), ElementsAre("hide", "show", "quit"));
  EXPECT_EQ(shell.events().back().name, "status");  // QuitApp disconnected first
}

TEST_F(AppEvents, EndingTheShellWaitsForAnEventUnderWayAndLeavesTheShellAloneAfter) {
  make();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  shell.onEmit = [&](const RecordingShell::Event&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  std::thread emitter([&] { app->Disconnect(); });
  entered.get_future().wait();

  std::atomic<bool> ended{false};
  std::thread ender([&] {
    EXPECT_TRUE(app->endShell());  // no agent ran
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended) << "the shell was let go while an event was still being sent into it";
  release.set_value();
  ender.join();
  emitter.join();
  EXPECT_TRUE(ended);

  shell.clear();
  app->Disconnect();
  app->ShowWindow();
  app->ResizeWindow(800, 600);
  app->publish(state("connected"));
  EXPECT_THAT(shell.eventNames(), IsEmpty());
  EXPECT_THAT(shell.requests(), IsEmpty());
  EXPECT_TRUE(app->endShell());  // once only: a second call returns at once
}

TEST_F(AppEvents, StartupShrinksTheWindowOnlyForSmallScreensAndResizeFitsAndCentres) {
  shell.screens_ = std::vector<ScreenInfo>{{3000, 3000, false}, {1000, 700, true}};
  make();
  EXPECT_THAT(shell.requests(), ElementsAre("setSize 960x620"));
  shell.clear();
  app->ResizeWindow(5000, 300);
  EXPECT_THAT(shell.requests(), ElementsAre("setSize 960x300", "centre"));
  shell.clear();
  shell.screens_ = base::fail("no screens");
  app->ResizeWindow(1234, 567);
  EXPECT_THAT(shell.requests(), ElementsAre("setSize 1234x567", "centre"));
}

TEST_F(AppEvents, FlyoutOpensClosesAndGuardsAgainstReopeningAfterABlur) {
  make();
  app->HideWindow();
  shell.clear();
  app->FlyoutBlur();  // not in flyout mode: nothing
  EXPECT_THAT(shell.requests(), IsEmpty());

  app->OpenFlyout();
  EXPECT_THAT(shell.requests(), ElementsAre("setMinSize 0x0", "setSize 360x540", "onTop", "show", "unminimise"));
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "flyout:open");
  EXPECT_EQ(shell.events()[0].payload, "null");

  shell.clear();
  app->FlyoutBlur();  // the window was hidden before: it stays hidden
  EXPECT_THAT(shell.requests(),
              ElementsAre("hide", "notOnTop", "setMinSize 860x560", "setSize 1040x680", "centre", "hide"));
  EXPECT_EQ(shell.events()[0].name, "flyout:close");
  EXPECT_FALSE(app->visible());

  shell.clear();
  app->ToggleFlyout();  // within the guard after the blur
  EXPECT_THAT(shell.requests(), IsEmpty());
  std::this_thread::sleep_for(deps.timings.FlyoutReopenGuard + 50ms);
  app->ToggleFlyout();
  EXPECT_THAT(shell.eventNames(), ElementsAre("flyout:open"));

  shell.clear();
  app->CloseFlyout(true);  // restoreMain shows the window even though it was hidden
  EXPECT_EQ(shell.requests().back(), "show");
  EXPECT_TRUE(app->visible());
}

TEST_F(AppEvents, DeployStateWithoutAgentOnlyStoresTheSwitchAndProbesOnAsk) {
  int probes = 0;
  deps.probeDocker = [&](std::chrono::milliseconds limit) {
    ++probes;
    EXPECT_EQ(limit, deps.timings.DockerProbe);
    return DockerProbe{"denied", "permission denied"};
  };
  make();
  EXPECT_EQ(app->SetEnableDeploy(true), "");
  DeployState d = app->GetDeployState(false);
  EXPECT_TRUE(d.Enabled);
  EXPECT_FALSE(d.Running);
  EXPECT_FALSE(d.Pending);
  EXPECT_EQ(d.Docker, "");
  EXPECT_EQ(probes, 0);
  d = app->GetDeployState(true);
  EXPECT_EQ(d.Docker, "denied");
  EXPECT_EQ(d.Detail, "permission denied");
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(
      *base::json::encode(app->GetDeployState(false)),
      R"({"enabled":true,"running":false,"pending":false,"secure":false,"service":false,"sessions":0,"docker":""})");
}

TEST_F(AppEvents, DiagnosticsAreCopiedWithTheTokenLeftOut) {
  writeFile(userFile(), R"({"server_addr":"127.0.0.1:9","token":"qrn_live_supersecret"})");
  make();
  app->publish(state("fatal", "token qrn_live_supersecret refused"));
  const std::string text = app->CopyDiagnostics();
  EXPECT_NE(text.find("Signed in: true\n"), std::string::npos);
  EXPECT_NE(text.find("Message: token [token] refused\n"), std::string::npos);
  EXPECT_EQ(text.find("supersecret"), std::string::npos);
  EXPECT_EQ(shell.requests().back(), "clipboard " + text);
}

TEST_F(AppEvents, OpenLogFolderStartsTheOpenerAndReportsAFailureToStart) {
  std::vector<std::string> started;
  deps.launch = [&](const std::string& program, const std::vector<std::string>& args) -> base::Result<void> {
    started.push_back(program + " " + args.at(0));
    if (started.size() == 2) return base::fail("exec failed");
    return {};
  };
  make();
  EXPECT_EQ(app->OpenLogFolder(), "");
  EXPECT_EQ(app->OpenLogFolder(), "exec failed");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], "xdg-open " + (root / "cache/Quarno/logs").string());
  EXPECT_TRUE(std::filesystem::is_directory(root / "cache/Quarno/logs"));
}

TEST_F(AppEvents, TelemetryRunsOnlyWhileVisibleAndSignedIn) {
  deps.timings.TelemetryEvery = 20ms;
  make();
  std::this_thread::sleep_for(150ms);
  EXPECT_THAT(shell.eventNames(), IsEmpty());  // not signed in
  ASSERT_EQ(app->SetToken("qrn_live_abc"), "");
  ASSERT_TRUE(shell.waitEvent("telemetry"));
  ASSERT_TRUE(shell.waitEvent("traffic"));  // the reset of the new connect marks a change
  // This platform's source measures no percentages: none reach the page.
  for (const auto& e : shell.events()) {
    if (e.name != "telemetry") continue;
    const boost::json::value v = e.json();
    const auto& o = v.as_object();
    EXPECT_FALSE(o.contains("cpu_percent") || o.contains("memory_percent") || o.contains("disk_percent")) << *e.payload;
  }
  app->HideWindow();
  std::this_thread::sleep_for(60ms);
  shell.clear();
  std::this_thread::sleep_for(150ms);
  for (const auto& name : shell.eventNames()) EXPECT_NE(name, "telemetry");
}

}  // namespace
}  // namespace desktop::testing
