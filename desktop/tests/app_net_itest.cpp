// The shares page's actions and view through quarno-app-stdio: against the
// installed-agent stand-in on the test's sockets, with nothing running, and
// with the desktop's own agent connected to the stand-in service, without a
// private network and with one where an agent host is its peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <thread>

#include "ctl_stdio_fixture.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using stdio_test::InstalledAgent;
using stdio_test::StdioApp;

constexpr const char* kConnectFirst =
    "Connect to Quarno first: sharing and access are done through the connected device.";
constexpr const char* kNoNet = "Quarno Net is not enabled in this session (the server or your plan may not offer it).";

class AppNetStdio : public CtlStdioTest {
 protected:
  std::vector<std::string> flags() const { return {"--user-ctl", userSock, "--system-ctl", sysSock}; }
  static std::string field(const json::value& v, const char* key) {
    if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return {};
    return std::string(v.at(key).as_string());
  }
};

TEST_F(AppNetStdio, AnInstalledAgentCreatesListsDeletesOpensAndCloses) {
  auto agent = standIn(userSock);
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());

  json::value v = call(app, "NetShareState");
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("mode"), "service");
  EXPECT_EQ(v.at("persist_forced"), false);
  EXPECT_EQ(v.at("can_list"), false);
  EXPECT_EQ(v.at("access"), json::array());  // the four lists are always there
  EXPECT_EQ(v.at("shares"), json::array());
  EXPECT_EQ(v.at("binds"), json::array());
  EXPECT_EQ(v.at("devices"), json::array({"nas"}));

  json::value made = call(app, "NetShareCreate",
                          R"([{"port":5432,"proto":" TCP ","name":" db ","to":"device:nas; group:everyone",)"
                          R"("expires":"","persist":false}])");
  ASSERT_EQ(made.at("ok"), true) << json::serialize(made);
  EXPECT_EQ(made.at("share").at("name"), "db");
  EXPECT_EQ(made.at("share").at("to"), json::array({"device:nas", "group:everyone"}));
  v = call(app, "NetShareState");
  ASSERT_EQ(v.at("shares").as_array().size(), 1u);
  EXPECT_EQ(v.at("shares").at(0).at("port"), 5432);

  json::value opened = call(app, "NetAccessOpen", R"(["db", 0])");
  ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
  const std::string local = field(opened, "local");
  EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_NE(local, "127.0.0.1:");  // the address the agent bound, not the one asked for
  v = call(app, "NetShareState");
  ASSERT_EQ(v.at("binds").as_array().size(), 1u);
  EXPECT_EQ(v.at("binds").at(0).at("target"), "db");

  EXPECT_EQ(call(app, "NetAccessClose", "[\"" + local + "\"]").at("ok"), true);
  EXPECT_EQ(call(app, "NetShareDelete", R"([" db "])").at("share").at("name"), "db");
  v = call(app, "NetShareState");
  EXPECT_EQ(v.at("shares"), json::array());
  EXPECT_EQ(v.at("binds"), json::array());

  auto ops = agent->ops();
  std::vector<std::string> net;
  for (auto& op : ops)  // the detection's own "status" and "net_status" aside
    if (op.starts_with("share_") || op.starts_with("access_") || op == "net_paths") net.push_back(op);
  EXPECT_EQ(net, (std::vector<std::string>{"share_list", "net_paths", "share_create", "share_list", "net_paths",
                                           "access_open", "share_list", "net_paths", "access_close", "share_delete",
                                           "share_list", "net_paths"}));
}

TEST_F(AppNetStdio, TheSystemServiceForcesPersistentShares) {
  auto agent = standIn(sysSock);
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  json::value v = call(app, "NetShareState");
  EXPECT_EQ(v.at("mode"), "service");
  EXPECT_EQ(v.at("persist_forced"), true);
}

TEST_F(AppNetStdio, AnOldOrRefusingAgentGivesItsReason) {
  auto agent =
      standIn(userSock, R"({"share_list": [{"unknown": true}, {"error": "yetkisiz kullanici", "code": "denied"}]})");
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  json::value v = call(app, "NetShareState");
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("reason"), "old");
  EXPECT_FALSE(v.as_object().contains("detail"));
  v = call(app, "NetShareState");
  EXPECT_EQ(v.at("reason"), "denied");
  EXPECT_EQ(v.at("need_elevation"), true);
  EXPECT_NE(field(v, "detail").find("yetkisiz kullanici"), std::string::npos) << field(v, "detail");
}

TEST_F(AppNetStdio, WithNothingRunningClosingSucceedsAndOpeningOrCreatingAsksToConnect) {
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  json::value v = call(app, "NetShareState");
  EXPECT_EQ(v.at("reason"), "connect");
  EXPECT_EQ(v.at("need_elevation"), false);
  EXPECT_EQ(call(app, "NetAccessClose", R"(["127.0.0.1:5432"])").at("ok"), true);
  EXPECT_EQ(field(call(app, "NetAccessOpen", R"(["db", 0])"), "error"), kConnectFirst);
  EXPECT_EQ(field(call(app, "NetShareCreate",
                       R"([{"port":80,"proto":"tcp","name":"","to":"nas","expires":"",)"
                       R"("persist":false}])"),
                  "error"),
            kConnectFirst);
  // Input errors come first, whatever runs.
  EXPECT_EQ(field(call(app, "NetAccessOpen", R"(["nas:70000", 0])"), "error"),
            "Invalid local port (must be between 1 and 65535).");
  EXPECT_EQ(field(call(app, "NetShareCreate",
                       R"([{"port":80,"proto":"tcp","name":"","to":"nas",)"
                       R"("expires":"9999999999h","persist":false}])"),
                  "error"),
            R"(Invalid duration "9999999999h" (minimum 1m, e.g. 24h).)");
}

TEST_F(AppNetStdio, ClosingAListenerTheAgentNoLongerKnowsRemovesTheRow) {
  auto agent = standIn(userSock);
  ASSERT_TRUE(agent);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  json::value opened = call(app, "NetAccessOpen", R"(["db", 5433])");
  ASSERT_EQ(field(opened, "local"), "127.0.0.1:5433");
  // The agent lost it (a restart, say) and says so.
  agent->setTable(
      R"({"access_close": {"error": "bu adreste IPC ile acilmis erisim dinleyicisi yok: 127.0.0.1:5433"}})");
  EXPECT_EQ(call(app, "NetAccessClose", R"(["127.0.0.1:5433"])").at("ok"), true);
  EXPECT_EQ(call(app, "NetShareState").at("binds"), json::array());
  // An address never opened here keeps the agent's refusal.
  agent->setTable(R"({"access_close": {"error": "bu adreste IPC ile acilmis erisim dinleyicisi yok: 127.0.0.1:1"}})");
  EXPECT_EQ(field(call(app, "NetAccessClose", R"(["127.0.0.1:1"])"), "error"),
            "bu adreste IPC ile acilmis erisim dinleyicisi yok: 127.0.0.1:1");
}

TEST_F(AppNetStdio, TheEmbeddedAgentWithoutANetworkIsPreparingThenHasNone) {
  auto srv = linkService("qrn_live_net");
  ASSERT_TRUE(srv);
  auto args = flags();
  args.insert(args.end(), {"--net-preparing-ms", "1500"});
  StdioApp app(args, env());
  ASSERT_TRUE(app.started());
  call(app, "SetToken", R"(["qrn_live_net"])");
  ASSERT_TRUE(app.status("connected"));

  json::value v = call(app, "NetShareState");
  EXPECT_EQ(v.at("ok"), false);
  EXPECT_EQ(v.at("mode"), "embedded");
  EXPECT_EQ(v.at("reason"), "preparing");
  EXPECT_EQ(field(call(app, "NetShareCreate",
                       R"([{"port":80,"proto":"tcp","name":"","to":"nas","expires":"1h",)"
                       R"("persist":false}])"),
                  "error"),
            kNoNet);
  EXPECT_EQ(field(call(app, "NetAccessOpen", R"(["db", 0])"), "error"), kNoNet);
  EXPECT_EQ(field(call(app, "NetShareDelete", R"(["db"])"), "error"), kNoNet);
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(call(app, "NetShareState").at("reason"), "nonet");
}

TEST_F(AppNetStdio, TheEmbeddedAgentWithANetworkCreatesSharesAndOpensAccess) {
  auto srv = linkService("qrn_live_net", true);
  ASSERT_TRUE(srv);
  StdioApp app(flags(), env());
  ASSERT_TRUE(app.started());
  call(app, "SetToken", R"(["qrn_live_net"])");
  ASSERT_TRUE(app.status("connected"));
  json::value v;
  for (int i = 0; i < 200; ++i) {
    v = call(app, "NetShareState");
    if (v.is_object() && v.at("ok") == true) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(v.at("ok"), true) << json::serialize(v);
  EXPECT_EQ(v.at("mode"), "embedded");

  json::value made =
      call(app, "NetShareCreate",
           R"([{"port":5432,"proto":"tcp","name":"db","to":"device:nas","expires":"","persist":false}])");
  ASSERT_EQ(made.at("ok"), true) << json::serialize(made);
  EXPECT_EQ(made.at("share").at("name"), "db");
  for (int i = 0; i < 100; ++i) {
    v = call(app, "NetShareState");
    if (!v.at("shares").as_array().empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(v.at("shares").as_array().size(), 1u) << json::serialize(v);
  EXPECT_EQ(v.at("shares").at(0).at("port"), 5432);

  // A peer: an agent host (a second process, a node of its own) on the same
  // network shares a web server with this device. Nodes register under the
  // computer's name, so the peer names the one it shares with as this test
  // does; the stand-in never grants a share to its own owner.
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto web = fixtures::Nginx::start({.files = {{"page", 4096}}});
  ASSERT_TRUE(web) << web.error().text();
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  auto peer = fixtures::ChildProcess::start(
      {.program = QN_AGENT_HOST_PATH,
       .args = {"--server", srv->url(), "--local", web->httpURL(), "--net-key", (root / "peer/wg.key").string(),
                "--net-share", "web=" + std::to_string(web->httpPort()) + "/tcp@device:" + host.data()},
       .env = {"QUARNO_TOKEN=qrn_live_net", "HOME=" + (root / "peer").string(),
               "XDG_CONFIG_HOME=" + (root / "peer/config").string()},
       .stderrPath = root / "peer.log"});
  ASSERT_TRUE(peer) << peer.error().text();
  auto shared =
      peer->awaitJSON([](const json::object& o) { return field(o, "net_event").starts_with("paylasim "); }, 20s);
  ASSERT_TRUE(shared) << shared.error().text() << "\n" << fixtures::readTextFile(root / "peer.log");
  ASSERT_EQ(field(*shared, "net_event").rfind("paylasim olusturuldu: ", 0), 0u) << json::serialize(*shared);

  // The share reaches this device's map as a delta: until then "web" is
  // unknown here. Its own port is the web server's, taken on this computer.
  const auto free = fixtures::freeLoopbackPort();
  ASSERT_TRUE(free) << free.error().text();
  json::value opened;
  for (int i = 0; i < 200; ++i) {
    opened = call(app, "NetAccessOpen", R"(["web", )" + std::to_string(*free) + "]");
    if (opened.at("ok") == true) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(opened.at("ok"), true) << json::serialize(opened);
  const std::string local = field(opened, "local");
  EXPECT_EQ(local, "127.0.0.1:" + std::to_string(*free));
  // Through the listener, over the relay, to the peer's stack and its web server.
  auto page = fixtures::runCurl({"--max-time", "20", "http://" + local + "/files/page"});
  EXPECT_EQ(page.exit, 0) << page.head;
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(4096));
  EXPECT_NE(page.head.find(" 200 "), std::string::npos) << page.head;
  EXPECT_EQ(call(app, "NetAccessClose", "[\"" + local + "\"]").at("ok"), true);
  EXPECT_EQ(call(app, "NetShareDelete", R"(["db"])").at("share").at("name"), "db");
}

}  // namespace
