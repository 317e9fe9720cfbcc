// quarno-app-stdio as a process: calls in on standard input, results and
// events out on standard output, against the stand-in service.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

// A settings file this user cannot read (left root-owned by a "sudo" run) is
// still somebody's token and keys: a save must fail and leave it as it is,
// though the folder is the user's own and a rename over the file would work.
TEST_F(AppStdio, ASaveOverAnUnreadableSettingsFileFailsAndLeavesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file that uid 65534 cannot read";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing (util-linux)";
  ::chmod(root.c_str(), 0755);
  const auto nobody = root / "nobody";
  const auto folder = nobody / "home/.config/quarno";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(nobody / "cache");
  for (const auto& p : std::filesystem::recursive_directory_iterator(nobody)) {
    ASSERT_EQ(::chown(p.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(nobody.c_str(), 65534, 65534), 0);
  const std::string file = (folder / "config.json").string();
  const std::string old = R"({"token":"qrn_live_keep","server_addr":"own.example:443","operators":["ayse"]})";
  writeFile(file, old);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  StdioApp app({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {},
               {"HOME=" + (nobody / "home").string(), "XDG_CACHE_HOME=" + (nobody / "cache").string(), "LANG=C"});
  ASSERT_TRUE(app.started());
  app.send(R"({"id":1,"method":"SetTheme","args":["dark"]})");
  auto answer = app.result(1);
  ASSERT_TRUE(answer);
  const std::string text(answer->at("result").as_string());
  EXPECT_EQ(text, "Could not save settings: open " + file + ": permission denied");
  app.closeInput();
  EXPECT_EQ(app.wait(), 0);

  EXPECT_EQ(readFile(file), old);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"config.json"}) << "no backup, no temporary file";
}

TEST_F(AppStdio, ApplyUpdateModeExitsWithItsCodeBeforeAnythingElse) {
  StdioApp app({"--qn-apply-update", "only-one"}, env());
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait(), 2);
  EXPECT_FALSE(std::filesystem::exists(root / "cache" / "Quarno"));  // no log was opened
}

}  // namespace
