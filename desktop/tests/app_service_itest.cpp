// quarno-app-stdio against the installed-agent stand-in: detection of another
// agent on this computer, the takeover, and where the network page's TUN
// requests go. The socket paths and the effective uid come from the test
// program's flags; nothing here touches /var/run.
//
// The whole program runs in a network namespace of its own (when it may make
// one), so that the own agent's switch, run as root, makes its interface and
// route there and not on this computer; the other cases only use its loopback.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "ctl_stdio_fixture.hpp"
#include "fixtures/child_process.hpp"
#include "netstack_fixture/namespace.hpp"

namespace {

// Entered before any thread starts: the namespace is the calling thread's.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

using namespace std::chrono_literals;
namespace json = boost::json;
using stdio_test::InstalledAgent;
using stdio_test::StdioApp;

constexpr const char* kSvcActive =
    "The Quarno service or command-line client is already connected on this computer; the desktop app will not open "
    "a second connection. Stop it first to take over.";
constexpr const char* kConnectFirst = "Connect first: the full network layer is opened with this app's own client.";
constexpr const char* kUnsupported =
    "The running Quarno version does not support the full network layer; please update.";
constexpr const char* kNoAccess = "The Quarno service is running but this user has no access to it.";
constexpr const char* kHintElevNix =
    "Only root can access the service socket; this app runs with user privileges. From a terminal: sudo quarno net up";
constexpr const char* kHintInstallNix =
    "Terminal: sudo quarno service install --token <TOKEN> && sudo quarno service start; then 'sudo quarno net up'. "
    "Only root can access the service socket.";

// A service that runs the network layer, connected.
constexpr const char* kTunUp = R"({"reply": {"tun": {"active": true, "connected": true, "interface": "qn0",
    "peers": [{"name": "nas", "ip": "100.64.0.2", "online": true, "path": "direct", "rtt_ms": 3}]}}})";

bool isEvent(const json::object& o, std::string_view name) {
  return o.contains("event") && o.at("event").is_string() && o.at("event").as_string() == name;
}

class AppServiceStdio : public CtlStdioTest {
 protected:
  // The sockets of this test, a detection loop that stays quiet, and the uid the TUN page assumes.
  std::vector<std::string> flags(int euid = 1000) const {
    return {"--user-ctl",         userSock,  "--system-ctl", sysSock,
            "--service-every-ms", "3600000", "--euid",       std::to_string(euid)};
  }
  std::unique_ptr<service::Server> linkService() { return CtlStdioTest::linkService("qrn_live_svc"); }
  std::size_t stateEvents(StdioApp& app) {
    return app.count([](const json::object& o) { return isEvent(o, "service:state"); });
  }
  // The app, taken for root, signed in with its own agent; null unless its
  // node came (its network record says connected).
  std::unique_ptr<StdioApp> rootAppWithNode(const std::vector<std::string>& more = {}) {
    auto args = flags(0);
    args.insert(args.end(), more.begin(), more.end());
    auto app = std::make_unique<StdioApp>(args, env());
    if (!app->started()) return nullptr;
    call(*app, "SetToken", R"(["qrn_live_svc"])");
    if (!app->status("connected")) return nullptr;
    for (int i = 0; i < 200; ++i) {
      json::value v = call(*app, "NetTunStatus");
      if (v.is_object() && v.at("connected") == true) return app;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
};

TEST_F(AppServiceStdio, NoSocketFindsNothingWithoutAnErrorAndTellsAtMostOnce) {
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  for (int i = 0; i < 2; ++i) {
    json::value s = call(app, "GetServiceState");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.at("found"), false);
    EXPECT_FALSE(s.as_object().contains("err"));
    EXPECT_EQ(s.at("takeover"), false);
  }
  EXPECT_LE(stateEvents(app), 1u);
}

TEST_F(AppServiceStdio, AUserAgentHoldsTheLinkUntilTakeoverAndATickWithoutItEndsTheTakeover) {
  auto srv = linkService();
  ASSERT_TRUE(srv);
  auto agent = standIn(userSock, R"({"status": {"reply": {"pid": 4242, "version": "9.9.9", "state": "connected",
      "connected": true, "caps": {"terminal_cap": true}, "tun": {"active": false, "connected": true}}}})");
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  call(app, "SetToken", R"(["qrn_live_svc"])");
  EXPECT_EQ(call(app, "Connect"), kSvcActive);
  EXPECT_FALSE(app.status("connecting", 300ms)) << "no agent may start while another holds the link";
  // The check before connecting tells its finding every time, changed or not.
  const std::size_t events = stateEvents(app);
  EXPECT_EQ(call(app, "Connect"), kSvcActive);
  EXPECT_EQ(stateEvents(app), events + 1);

  json::value s = call(app, "GetServiceState");
  EXPECT_EQ(s.at("found"), true);
  EXPECT_EQ(s.at("service"), false);
  EXPECT_EQ(s.at("pid"), 4242);
  EXPECT_EQ(s.at("terminal_cap"), true);
  EXPECT_EQ(s.at("screen_cap"), false);
  EXPECT_EQ(s.at("takeover"), false);

  EXPECT_EQ(call(app, "TakeOver"), "");
  ASSERT_TRUE(app.status("connected"));
  EXPECT_EQ(call(app, "GetServiceState").at("takeover"), true);

  const std::size_t before = agent->count("status");
  call(app, "ReleaseTakeover");
  EXPECT_EQ(agent->count("status"), before + 1) << "the release runs one detection";
  EXPECT_EQ(call(app, "GetServiceState").at("takeover"), false);
  EXPECT_EQ(call(app, "GetStatus").at("state"), "connected") << "the release leaves the own agent running";

  EXPECT_EQ(call(app, "TakeOver"), "");
  EXPECT_EQ(call(app, "GetServiceState").at("takeover"), true);
  agent.reset();
  std::filesystem::remove(userSock);
  s = call(app, "GetServiceState");
  EXPECT_EQ(s.at("found"), false);
  EXPECT_EQ(s.at("takeover"), false);
  EXPECT_EQ(call(app, "Connect"), "") << "with the takeover gone, connecting detects again and finds nothing";
}

TEST_F(AppServiceStdio, TheSystemSocketRefusingByItsAnswerIsADeniedService) {
  auto agent = standIn(sysSock, R"({"status": {"error": "yetkisiz kullanici", "code": "denied"}})");
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  json::value s = call(app, "GetServiceState");
  EXPECT_EQ(s.at("found"), false);
  EXPECT_EQ(s.at("service"), true);
  EXPECT_EQ(s.at("denied"), true);
  EXPECT_THAT(std::string(s.at("err").as_string()), testing::HasSubstr("erisim reddedildi"));
}

TEST_F(AppServiceStdio, TheSystemSocketOfRootRefusingAnotherUserIsADeniedService) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the app as uid 65534 needs root";
  // Root's agent on a 0600 socket in a folder everyone may enter; the app's
  // own folders belong to the unprivileged user.
  ::chmod(root.c_str(), 0755);
  auto agent = standIn(sysSock, "{}");
  ASSERT_TRUE(agent);
  const auto nobody = root / "nobody";
  std::filesystem::create_directories(nobody / "home");
  std::filesystem::create_directories(nobody / "cache");
  for (const auto& p : std::filesystem::recursive_directory_iterator(nobody)) ::chown(p.path().c_str(), 65534, 65534);
  ::chown(nobody.c_str(), 65534, 65534);
  StdioApp app(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
      {"--user-ctl", (nobody / "user.sock").string(), "--system-ctl", sysSock, "--service-every-ms", "3600000"},
      {"HOME=" + (nobody / "home").string(), "XDG_CACHE_HOME=" + (nobody / "cache").string(), "LANG=C"});
  ASSERT_TRUE(app.started());
  json::value s = call(app, "GetServiceState");
  EXPECT_EQ(s.at("found"), false);
  EXPECT_EQ(s.at("service"), true);
  EXPECT_EQ(s.at("denied"), true);
  EXPECT_TRUE(s.as_object().contains("err"));
  EXPECT_EQ(agent->count("status"), 0u) << "a refused connect asks nothing";
}

TEST_F(AppServiceStdio, TheReplyAndTheNetworkRecordMakeTheState) {
  struct Case {
    const char* name;
    std::string table;
    bool found, connected, tunActive;
    std::string state;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases{
      {"network record only from the second answer",
       R"({"status": {"reply": {"state": "connected", "connected": true}},
           "net_status": {"reply": {"tun": {"active": true, "connected": true}}}})",
       true,
       true,
       true,
       "connected",
       {"status", "net_status"}},
      {"no state and an unknown second op: connected by default",
       R"({"status": {"reply": {"connected": false}}, "net_status": {"unknown": true}})",
       true,
       true,
       false,
       "connected",
       {"status", "net_status"}},
      {"a network record down for a reason, no state",
       R"({"status": {"reply": {"tun": {"active": true, "connected": false, "reason": "kopuk"}}}})",
       true,
       false,
       true,
       "reconnecting",
       {"status"}},
      {"the agent's own state wins over the record",
       R"({"status": {"reply": {"state": "reconnecting", "connected": false, "started_at": "null", "reconnects": 3,
           "tun": {"active": true, "connected": true}}}})",
       true,
       false,
       true,
       "reconnecting",
       {"status"}},
      {"a record of the wrong type fails the reply",
       R"({"status": {"reply": {"tun": "up"}}})",
       false,
       false,
       false,
       "",
       {"status"}},
  };
  auto agent = standIn(sysSock, "{}");
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  // The detection at start finds the stand-in first; its questions are not the cases'.
  ASSERT_TRUE(app.await([](const json::object& o) { return isEvent(o, "service:state"); }));
  std::size_t asked = agent->ops().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->setTable(c.table);
    json::value s = call(app, "GetServiceState");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.at("found"), c.found);
    EXPECT_EQ(s.at("connected"), c.connected);
    EXPECT_EQ(s.at("tun_active"), c.tunActive);
    if (c.state.empty()) {
      EXPECT_FALSE(s.as_object().contains("state"));
      EXPECT_TRUE(s.as_object().contains("err"));
    } else {
      EXPECT_EQ(s.at("state"), json::value(c.state));
      EXPECT_EQ(s.at("service"), true) << "the system socket's agent is the service";
    }
    EXPECT_FALSE(s.as_object().contains("started_at"));
    auto ops = agent->ops();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(asked), ops.end()), c.asked);
    asked = ops.size();
  }
}

TEST_F(AppServiceStdio, AFatalSayingAlreadyConnectedRunsOneDetection) {
  auto srv = linkService();
  ASSERT_TRUE(srv);
  auto agent = standIn(userSock, R"({"status": {"reply": {"state": "connected", "connected": true,
      "tun": {"active": false, "connected": true}}}})");
  ASSERT_TRUE(agent);
  auto args = flags();
  args.insert(args.end(), {"--key-in-use-ms", "0"});  // the second refusal is fatal
  StdioApp app(args, env());
  ASSERT_TRUE(app.started());
  call(app, "SetToken", R"(["qrn_live_svc"])");
  srv->forceStatus(409, 100);
  // The start-up tick and the sign-in's connect, which the agent found blocks.
  for (int i = 0; i < 50 && agent->count("status") < 2; ++i) std::this_thread::sleep_for(20ms);
  const std::size_t before = agent->count("status");
  ASSERT_EQ(before, 2u);
  EXPECT_EQ(call(app, "TakeOver"), "");  // one detection, then the connect without one
  ASSERT_TRUE(app.status("fatal"));
  const std::size_t asked = agent->count("status");  // settles first
  // The agent's own fatal status and the run task's after Run ended: one detection each.
  const std::size_t fatals = app.count([](const json::object& o) {
    return isEvent(o, "status") && o.at("data").at("state") == "fatal" &&
           std::string(o.at("data").at("message").as_string()).find("(409)") != std::string::npos;
  });
  EXPECT_GE(fatals, 1u);
  EXPECT_EQ(asked, before + 1 + fatals);
}

// The TUN page: found × TUN active × takeover × agent × euid × op.
TEST_F(AppServiceStdio, WithoutAnAgentTheServiceOrTheGuidanceAnswers) {
  StdioApp app(flags(1000), env());
  ASSERT_TRUE(app.started());
  json::value v = call(app, "NetTunStatus");
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("need_elevation"), true);
  EXPECT_EQ(v.at("error"), kConnectFirst);
  EXPECT_EQ(v.at("peers"), json::array());

  std::unique_ptr<InstalledAgent> agent;
  struct Case {
    const char* name;
    std::string netUp;  // the steps of "net_up"
    bool ok, serviceFound, needElevation;
    std::string error, hint;
  };
  const std::vector<Case> cases{
      {"the second answer is shown", std::string("[") + kTunUp + "]", true, true, false, "", ""},
      {"an op the service does not know", std::string("[") + kTunUp + R"(, {"unknown": true}])", false, true, false,
       kUnsupported, ""},
      {"a refusal naming the user", std::string("[") + kTunUp + R"(, {"error": "yetkisiz kullanici"}])", false, true,
       true, kNoAccess, kHintElevNix},
      {"another refusal is shown as it came", std::string("[") + kTunUp + R"(, {"error": "tun acilamadi"}])", false,
       true, false, "tun acilamadi", kHintInstallNix},
      {"a probe without a record is not accepted", R"([{"reply": {}}])", true, false, true, kConnectFirst, ""},
      {"a probe down for a reason is not accepted",
       R"([{"reply": {"tun": {"active": true, "connected": false, "reason": "kopuk"}}}])", true, false, true,
       kConnectFirst, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stand-in: its steps count from its start.
    agent.reset();
    agent = standIn(sysSock, R"({"net_up": )" + c.netUp + "}");
    ASSERT_TRUE(agent);
    v = call(app, "NetTunUp");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.at("ok"), c.ok);
    EXPECT_EQ(v.at("service_found"), c.serviceFound);
    EXPECT_EQ(v.at("need_elevation"), c.needElevation);
    EXPECT_EQ(v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "", c.error);
    EXPECT_EQ(v.as_object().contains("hint") ? std::string(v.at("hint").as_string()) : "", c.hint);
    EXPECT_TRUE(v.at("peers").is_array());
    EXPECT_EQ(agent->count("net_up"), c.serviceFound ? 2u : 1u) << "probe, then the request shown";
  }
  agent.reset();
  agent = standIn(sysSock, std::string(R"({"net_up": )") + kTunUp + "}");
  v = call(app, "NetTunUp");
  EXPECT_EQ(v.at("interface"), "qn0");
  ASSERT_EQ(v.at("peers").as_array().size(), 1u);
  EXPECT_EQ(v.at("peers").as_array()[0].at("rtt_ms"), 3);
  EXPECT_FALSE(v.at("peers").as_array()[0].as_object().contains("addr"));

  const std::size_t asked = agent->ops().size();
  json::value install = call(app, "NetTunInstallService");
  EXPECT_EQ(install.at("ok"), false);
  EXPECT_EQ(install.at("message"), kHintInstallNix);
  EXPECT_EQ(install.at("error"), "On this platform the service is installed from a terminal.");
  EXPECT_EQ(call(app, "NetTunRelaunchElevated").at("error"), "This action is only supported on Windows.");
  EXPECT_EQ(agent->ops().size(), asked) << "neither contacts anything";
}

TEST_F(AppServiceStdio, WithTheOwnAgentTheUidAndTheServiceDecide) {
  auto srv = linkService();
  ASSERT_TRUE(srv);
  for (int euid : {1000, 0}) {
    SCOPED_TRACE(euid);
    StdioApp app(flags(euid), env());
    ASSERT_TRUE(app.started());
    call(app, "SetToken", R"(["qrn_live_svc"])");
    ASSERT_TRUE(app.status("connected"));
    json::value status = call(app, "NetTunStatus");
    json::value up = call(app, "NetTunUp");
    // Its own agent and no node, root or not: the agent's own answers (no
    // privilege would help), with the shares page's reason beside them.
    EXPECT_EQ(status.at("ok"), true);
    EXPECT_EQ(status.at("embedded"), true);
    EXPECT_EQ(status.at("need_elevation"), false);
    EXPECT_EQ(status.at("reason"), "Quarno Net bu oturumda etkin degil (sunucuya bagli degil ya da --no-net)");
    EXPECT_EQ(status.at("reason_code"), call(app, "NetShareState").at("reason"));
    EXPECT_EQ(up.at("ok"), false);
    EXPECT_EQ(up.at("embedded"), true);
    EXPECT_EQ(up.at("error"), "bu istemcide Quarno Net etkin degil");
    EXPECT_EQ(up.at("peers"), json::array());
    if (euid != 0) continue;

    // A service found running the layer, no takeover: it answers even for root.
    auto agent =
        standIn(sysSock, std::string(R"({"status": {"reply": {"tun": {"active": true, "connected": true}}},)") +
                             R"("net_down": )" + kTunUp + R"(, "net_up": [)" +
                             R"({"reply": {"tun": {"active": true, "connected": false, "reason": "kopuk"}}}]})");
    ASSERT_TRUE(agent);
    EXPECT_EQ(call(app, "GetServiceState").at("tun_active"), true);
    json::value down = call(app, "NetTunDown");
    EXPECT_EQ(down.at("service_found"), true);
    EXPECT_EQ(down.at("embedded"), false);
    EXPECT_EQ(down.at("interface"), "qn0");
    // Its probe down for a reason is not accepted: the own agent answers.
    up = call(app, "NetTunUp");
    EXPECT_EQ(up.at("embedded"), true);
    EXPECT_EQ(up.at("error"), "bu istemcide Quarno Net etkin degil");
    EXPECT_EQ(agent->count("net_down"), 2u);
    EXPECT_EQ(agent->count("net_up"), 1u);
  }
}

// What `ip` shows of the namespace.
std::string ipShow(const std::string& what) { return fixtures::runShell("/usr/sbin/ip " + what, 10s).output; }

TEST_F(AppServiceStdio, AsRootTheOwnAgentSwitchesTheInterfaceOnAndOff) {
  if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
  auto srv = CtlStdioTest::linkService("qrn_live_svc", service::NetScript{.tun = true});
  ASSERT_TRUE(srv);
  auto started = rootAppWithNode();
  ASSERT_TRUE(started) << "no node";
  StdioApp& app = *started;
  json::value status = call(app, "NetTunStatus");
  EXPECT_EQ(status.at("active"), false);
  EXPECT_EQ(status.at("embedded"), true);
  EXPECT_EQ(status.at("server_tun"), true);

  json::value up = call(app, "NetTunUp");
  ASSERT_EQ(up.at("ok"), true) << json::serialize(up);
  EXPECT_EQ(up.at("embedded"), true);
  EXPECT_EQ(up.at("service_found"), false);
  EXPECT_EQ(up.at("need_elevation"), false);
  EXPECT_EQ(up.at("active"), true);
  EXPECT_EQ(up.at("connected"), true);
  EXPECT_EQ(up.at("interface"), "quarno0");
  EXPECT_EQ(up.at("ip"), "100.64.0.2");
  EXPECT_EQ(up.at("pool"), "100.64.0.0/24");
  EXPECT_EQ(up.at("resolver"), "100.64.0.1");
  EXPECT_EQ(up.at("mtu"), 1380);
  EXPECT_FALSE(up.as_object().contains("error"));
  EXPECT_FALSE(up.as_object().contains("reason_code"));
  EXPECT_THAT(ipShow("-4 addr show dev quarno0"), testing::HasSubstr("100.64.0.2/32"));
  EXPECT_THAT(ipShow("link show dev quarno0"), testing::HasSubstr("mtu 1380"));
  EXPECT_THAT(ipShow("-4 route show dev quarno0"), testing::HasSubstr("100.64.0.0/24"));

  status = call(app, "NetTunStatus");
  EXPECT_EQ(status.at("active"), true);
  EXPECT_EQ(status.at("interface"), "quarno0");
  EXPECT_EQ(status.at("ip"), up.at("ip"));
  EXPECT_EQ(status.at("name"), up.at("name"));

  json::value down = call(app, "NetTunDown");
  ASSERT_EQ(down.at("ok"), true) << json::serialize(down);
  EXPECT_EQ(down.at("embedded"), true);
  EXPECT_EQ(down.at("active"), false);
  EXPECT_EQ(down.at("connected"), true) << "the node stays, on the user-space stack";
  EXPECT_FALSE(down.as_object().contains("interface"));
  EXPECT_THAT(ipShow("-4 route"), testing::Not(testing::HasSubstr("100.64.0.0/24")));
  EXPECT_THAT(ipShow("-o link"), testing::Not(testing::HasSubstr("quarno0")));
  EXPECT_EQ(call(app, "NetTunStatus").at("active"), false);
}

// Its node registered and still waiting for its first map: the switch fails
// with the agent's own words once its wait for the node ends.
TEST_F(AppServiceStdio, AsRootTheOwnAgentsNodeNotReadyRefusesTheSwitch) {
  auto srv = CtlStdioTest::linkService("qrn_live_svc", service::NetScript{.tun = true, .holdFirstMap = true});
  ASSERT_TRUE(srv);
  auto started = rootAppWithNode({"--net-tun-ready-ms", "300"});
  ASSERT_TRUE(started) << "no node";
  StdioApp& app = *started;
  EXPECT_EQ(call(app, "NetTunStatus").at("active"), false);

  json::value up = call(app, "NetTunUp");
  EXPECT_EQ(up.at("ok"), false);
  EXPECT_EQ(up.at("embedded"), true);
  EXPECT_EQ(up.at("need_elevation"), false);
  EXPECT_EQ(up.at("active"), false);
  EXPECT_EQ(up.at("error"), "quarno net hazir degil (sunucuya baglanti bekleniyor): context deadline exceeded");
  EXPECT_EQ(up.at("reason_code"), "preparing");
  EXPECT_EQ(up.at("peers"), json::array());
  EXPECT_THAT(ipShow("-o link"), testing::Not(testing::HasSubstr("quarno0")));
}

}  // namespace
