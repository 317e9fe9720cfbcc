// The embedded agent's life cycle against the stand-in service: statuses,
// the request log through a real tunnel, replacement and disconnects.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app_support.hpp"
#include "catalogue/catalogue.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "service/run_token.hpp"
#include "service/service.hpp"

namespace desktop::testing {
namespace {

// An HTTP origin that answers every request with "ok" and closes.
class TinyOrigin {
 public:
  TinyOrigin() {
    auto l = fixtures::listenLoopback(64);
    if (!l) return;
    listener_ = *l;
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_.fd, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        static constexpr std::string_view answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~TinyOrigin() {
    if (listener_.fd >= 0) ::shutdown(listener_.fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_.fd >= 0) ::close(listener_.fd);
  }
  std::uint16_t port() const { return listener_.port; }

 private:
  fixtures::LoopbackListener listener_;
  std::thread thread_;
};

class AppConnect : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    service::Options o;
    o.token = "qrn_live_test";
    o.handshake.ack.Tunnels.push_back({"web", {"web.localhost"}, "http://127.0.0.1:" + std::to_string(origin.port())});
    auto s = service::Server::start(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    srv = std::move(*s);
    writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true})");
  }
  void TearDown() override {
    AppTest::TearDown();
    srv.reset();
  }
  std::vector<std::string> statesSeen() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name == "status") out.emplace_back(e.json().at("state").as_string());
    return out;
  }

  TinyOrigin origin;
  std::unique_ptr<service::Server> srv;
};

TEST_F(AppConnect, SignInConnectsAndATunnelRequestIsLoggedAndCounted) {
  make();
  ASSERT_EQ(app->SetToken("qrn_live_test"), "");
  ASSERT_TRUE(shell.waitEvent("status", 10s, "connected"));
  EXPECT_EQ(shell.eventNames().front(), "auth:changed");
  auto hello = srv->awaitConnection(5s);
  ASSERT_TRUE(hello);

  auto got = fixtures::runCurl({"-sS", "http://" + srv->publicAddress("web") + "/hello?x=1"});
  ASSERT_EQ(got.exit, 0) << got.head;
  EXPECT_EQ(got.body, "ok");
  ASSERT_TRUE(shell.waitEvent("request_log"));
  for (const auto& e : shell.events()) {
    if (e.name != "request_log") continue;
    const auto entry = e.json().as_object();
    EXPECT_EQ(entry.at("method"), "GET");
    EXPECT_EQ(entry.at("path"), "/hello");
    EXPECT_EQ(entry.at("status"), 200);
    EXPECT_TRUE(entry.at("duration_ms").is_int64());
    EXPECT_THAT(
        std::string(entry.at("ts").as_string()),
        ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));
    EXPECT_THAT(std::string(entry.at("time").as_string()), ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  }
  EXPECT_EQ(app->GetTraffic().Requests, 1);

  app->Disconnect();
  EXPECT_EQ(app->GetStatus().State, "stopped");
  EXPECT_EQ(app->GetStatus().Message, "disconnected");
  EXPECT_EQ(app->CurrentShare(), "");
}

// A local run hands the window the stand-in's own token: the sign-in takes it
// as it takes a real one, again after a sign-out.
TEST_F(AppConnect, ALocalRunsTokenSignsInAgainAfterASignOut) {
  const std::string token = service::newRunToken();
  ASSERT_FALSE(token.empty());
  srv.reset();
  service::Options o;
  o.token = token;
  auto s = service::Server::start(std::move(o));
  ASSERT_TRUE(s) << s.error().text();
  srv = std::move(*s);
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true})");
  make();
  for (int round = 0; round < 2; ++round) {
    shell.clear();
    ASSERT_EQ(app->SetToken(token), "") << "round " << round;
    ASSERT_TRUE(shell.waitEvent("status", 10s, "connected")) << "round " << round;
    app->Logout();
  }
}

// The stand-in grants no private network. The network page then has nothing
// to switch, as root or not, and gives the reason the shares page gives at
// the same moment; before connecting, both ask to connect.
TEST_F(AppConnect, WithoutAPrivateNetworkTheNetworkViewGivesTheSharesPagesReason) {
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true,"token":"qrn_live_test"})");
  struct Case {
    int euid;
    std::chrono::milliseconds preparing;
    std::string code;
  };
  for (const Case& c : {Case{1000, 1h, "preparing"}, Case{1000, 0ms, "nonet"}, Case{0, 0ms, "nonet"}}) {
    const std::string name = "euid " + std::to_string(c.euid) + ", " + c.code;
    deps.euid = c.euid;
    deps.timings.NetPreparing = c.preparing;
    make();
    EXPECT_EQ(app->NetTunStatus().ReasonCode, "connect") << name;
    EXPECT_EQ(app->NetShareState().Reason, "connect") << name;
    ASSERT_EQ(app->Connect(), "") << name;
    ASSERT_TRUE(shell.waitEvent("status", 10s, "connected")) << name;
    const NetTunView tun = app->NetTunStatus();
    EXPECT_EQ(tun.ReasonCode, c.code) << name;
    EXPECT_EQ(app->NetShareState().Reason, c.code) << name;
    EXPECT_TRUE(tun.OK && tun.Embedded) << name;
    EXPECT_FALSE(tun.NeedElevation) << name;
    EXPECT_FALSE(tun.Reason.empty()) << name << ": the agent's own text stays beside the code";
    app->Disconnect();
    app.reset();
    shell.clear();
  }
}

// A replaced agent is held up in its status callback, so the new connect
// waits for it; a Disconnect meanwhile makes that connect start nothing.
TEST_F(AppConnect, DisconnectDuringTheWaitForTheOldAgentStartsNoAgent) {
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true,"token":"qrn_live_test"})");
  std::mutex gate;
  std::atomic<bool> armed{false}, held{false};
  shell.onEmit = [&](const RecordingShell::Event& e) {
    if (e.name == "status" && armed && e.json().at("state") == "connected") {
      held = true;
      std::lock_guard wait(gate);
    }
  };
  make();
  gate.lock();
  armed = true;
  ASSERT_EQ(app->SharePort(3000, false), "");
  while (!held) std::this_thread::sleep_for(5ms);  // the agent's I/O thread is stuck in the callback
  armed = false;

  std::string second = "unset";
  std::thread reconnect([&] { second = app->Reconnect(); });
  std::this_thread::sleep_for(200ms);  // the reconnect now waits for the old agent
  app->Disconnect();
  gate.unlock();
  reconnect.join();
  EXPECT_EQ(second, "");
  EXPECT_EQ(app->CurrentShare(), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv->connectionCount(), 1);
  EXPECT_EQ(app->GetStatus().State, "stopped");
}

TEST_F(AppConnect, AReplacedAgentsLateStatusesAreDropped) {
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true,"token":"qrn_live_test"})");
  make();
  ASSERT_EQ(app->Connect(), "");
  ASSERT_TRUE(shell.waitEvent("status", 10s, "connected"));
  shell.clear();
  ASSERT_EQ(app->SharePort(4000, false), "");  // replaces the first agent, which then says "stopped"
  ASSERT_TRUE(shell.waitEvent("status", 10s, "connected"));
  EXPECT_THAT(statesSeen(), ::testing::Not(::testing::Contains("stopped")));
  EXPECT_EQ(app->CurrentShare(), "http://localhost:4000");
  EXPECT_EQ(srv->connectionCount(), 2);
}

TEST_F(AppConnect, UpdateBehaviorReconnectsOnlyWhenTerminalOrScreenChanged) {
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true,"token":"qrn_live_test"})");
  make();
  ASSERT_EQ(app->Connect(), "");
  ASSERT_TRUE(srv->awaitConnectionCount(1, 10s));
  ASSERT_EQ(app->UpdateBehavior(false, false, false), "");  // only hide_to_tray
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv->connectionCount(), 1);
  ASSERT_EQ(app->UpdateBehavior(true, false, false), "");
  EXPECT_TRUE(srv->awaitConnectionCount(2, 10s));
  ASSERT_EQ(app->UpdateBehavior(true, true, false), "");
  EXPECT_TRUE(srv->awaitConnectionCount(3, 10s));
}

TEST_F(AppConnect, TheDeploySwitchRestartsARunningAgentUnlessSecureOrPending) {
  writeFile(userFile(), R"({"server_addr":")" + srv->hostPort() + R"(","insecure":true,"token":"qrn_live_test"})");
  make();
  ASSERT_EQ(app->SharePort(5000, true), "");  // secure: deployment stays off
  ASSERT_TRUE(srv->awaitConnectionCount(1, 10s));
  ASSERT_EQ(app->SetEnableDeploy(true), "");
  DeployState d = app->GetDeployState(false);
  EXPECT_TRUE(d.Secure);
  EXPECT_FALSE(d.Pending);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv->connectionCount(), 1);

  ASSERT_EQ(app->Connect(), "");  // not secure, deployment on
  ASSERT_TRUE(srv->awaitConnectionCount(2, 10s));
  ASSERT_EQ(app->SetEnableDeploy(false), "");  // no sessions: restarts at once
  EXPECT_TRUE(srv->awaitConnectionCount(3, 10s));
  // The replaced agent's last statuses may still be on their way: settle on the new one's.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 200 && app->GetStatus().State != "connected"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app->GetStatus().State, "connected");
  EXPECT_FALSE(app->GetDeployState(false).Pending);

  // A remote session open: the change waits.
  agent::Status st = app->GetStatus();
  st.TerminalActive = 1;
  app->publish(st);
  ASSERT_EQ(app->SetEnableDeploy(true), "");
  EXPECT_TRUE(app->GetDeployState(false).Pending);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv->connectionCount(), 3);
}

}  // namespace
}  // namespace desktop::testing
