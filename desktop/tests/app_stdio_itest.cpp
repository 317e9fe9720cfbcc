// quarno-app-stdio as a process: calls in on standard input, results and
// events out on standard output, against the stand-in service.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "config_tree.hpp"
#include "fixtures/curl.hpp"
#include "service/service.hpp"
#include "stdio_app.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using stdio_test::StdioApp;

class AppStdio : public ConfigTree {
 protected:
  std::vector<std::string> env() {
    return {"HOME=" + (root / "home").string(), "XDG_CACHE_HOME=" + (root / "cache").string(), "LANG=C"};
  }
};

TEST_F(AppStdio, SignInStatusRequestLogTrafficAndDisconnect) {
  service::Options o;
  o.token = "qrn_live_stdio";
  // Nothing listens at the target: the agent answers 502 itself.
  o.handshake.ack.Tunnels.push_back({"web", {"web.localhost"}, "http://127.0.0.1:9"});
  auto srv = service::Server::start(std::move(o));
  ASSERT_TRUE(srv) << srv.error().text();
  writeFile(userFile(), R"({"server_addr":")" + (*srv)->hostPort() + R"(","insecure":true})");

  StdioApp app({}, env());
  ASSERT_TRUE(app.started());
  app.send(R"({"id":1,"method":"SetToken","args":["qrn_live_stdio"]})");
  ASSERT_TRUE(app.result(1));
  EXPECT_EQ(app.result(1)->at("result"), "");
  EXPECT_TRUE(app.await([](const json::object& o) { return o.contains("event") && o.at("event") == "auth:changed"; }));
  ASSERT_TRUE(app.status("connected"));

  // A refused origin still makes a request: logged and counted as an error.
  auto got = fixtures::runCurl({"-s", "-o", "/dev/null", "http://" + (*srv)->publicAddress("web") + "/p"});
  EXPECT_EQ(got.exit, 0);
  auto log = app.await([](const json::object& o) { return o.contains("event") && o.at("event") == "request_log"; });
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at("data").at("path"), "/p");
  app.send(R"({"id":2,"method":"GetTraffic"})");
  ASSERT_TRUE(app.result(2));
  EXPECT_EQ(app.result(2)->at("result").at("requests"), 1);

  app.send(R"({"id":3,"method":"SharePort","args":[0,false]})");
  app.send(R"({"id":4,"method":"SharePort","args":["80"]})");
  ASSERT_TRUE(app.result(3));
  EXPECT_EQ(app.result(3)->at("result"), "Invalid port number (must be between 1 and 65535)");
  ASSERT_TRUE(app.result(4));
  EXPECT_TRUE(app.result(4)->contains("error"));

  app.send(R"({"id":5,"method":"Disconnect"})");
  ASSERT_TRUE(app.result(5));
  EXPECT_TRUE(app.status("stopped"));
  app.closeInput();
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(AppStdio, ApplyUpdateModeExitsWithItsCodeBeforeAnythingElse) {
  StdioApp app({"--qn-apply-update", "only-one"}, env());
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait(), 2);
  EXPECT_FALSE(std::filesystem::exists(root / "cache" / "Quarno"));  // no log was opened
}

}  // namespace
