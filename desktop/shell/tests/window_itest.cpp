// quarno-desktop under Xvfb with openbox: the window's size on two screens,
// the gate on screen, a second launch that raises the window and ends with
// 0, and a close that ends the program with 0, also while it is connected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "service/service.hpp"
#include "x_window_queries.hpp"

namespace {

using namespace std::chrono_literals;

// The interface's accent (its primary buttons), dark and light theme.
constexpr shelltest::Rgb kAccentDark{0x22, 0xC5, 0x5E};
constexpr shelltest::Rgb kAccentLight{0x15, 0x80, 0x3D};

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(QN_DESKTOP_PATH).empty())
      GTEST_SKIP() << "quarno-desktop is not built: the web interface is not";
    auto dir = fixtures::TempDir::create("quarno-window");
    ASSERT_TRUE(dir) << dir.error().text();
    home_.emplace(std::move(*dir));
    ::mkdir((home_->path() / "run").c_str(), 0700);
  }

  // A fresh user: its own home, settings and lock folder. The sanitizers'
  // options reach the program, so that a fault it finds ends it nonzero.
  base::Result<fixtures::ChildProcess> launch(const fixtures::Xvfb& screen) {
    const auto h = home_->path();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "DISPLAY=" + screen.display(),
                                    "HOME=" + h.string(),
                                    "XDG_RUNTIME_DIR=" + (h / "run").string(),
                                    "XDG_CONFIG_HOME=" + (h / "config").string(),
                                    "XDG_DATA_HOME=" + (h / "data").string(),
                                    "XDG_CACHE_HOME=" + (h / "cache").string()};
    for (auto& v : fixtures::inheritEnv({"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})) env.push_back(std::move(v));
    return fixtures::ChildProcess::start({.program = QN_DESKTOP_PATH, .env = std::move(env)});
  }

  // The user's settings file, as the program reads it at start.
  void writeSettings(const std::string& json) {
    const auto dir = home_->path() / "config" / "quarno";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir / "config.json") << json;
    ::chmod((dir / "config.json").c_str(), 0600);
  }

  std::optional<fixtures::TempDir> home_;
};

#define START_SCREEN(var, w, h)                                                       \
  auto var = fixtures::Xvfb::start({.width = w, .height = h, .windowManager = true}); \
  if (!var) GTEST_SKIP() << "no X screen: " << var.error().text()

TEST_F(DesktopWindow, StartsFittedToTheScreen) {
  struct Case {
    int screenW, screenH, wantW, wantH;
  };
  for (const Case c : {Case{1000, 700, 960, 620}, Case{1920, 1080, 1040, 680}}) {
    SCOPED_TRACE(testing::Message() << c.screenW << "x" << c.screenH);
    START_SCREEN(screen, c.screenW, c.screenH);
    auto app = launch(*screen);
    ASSERT_TRUE(app) << app.error().text();
    auto win = shelltest::findWindow(screen->display(), "Quarno", 20s);
    ASSERT_TRUE(win) << "no window titled Quarno";
    std::optional<std::pair<int, int>> size;
    EXPECT_TRUE(shelltest::eventually(
        [&] {
          size = shelltest::windowSize(screen->display(), *win);
          return size == std::pair{c.wantW, c.wantH};
        },
        10s))
        << "size " << (size ? size->first : 0) << "x" << (size ? size->second : 0);
  }
}

TEST_F(DesktopWindow, ShowsTheGateRaisesOnSecondLaunchAndExitsZeroOnClose) {
  START_SCREEN(screen, 1280, 800);
  auto app = launch(*screen);
  ASSERT_TRUE(app) << app.error().text();
  auto win = shelltest::findWindow(screen->display(), "Quarno", 20s);
  ASSERT_TRUE(win) << "no window titled Quarno";

  // Without a token the page shows the gate, whose sign-in button is the
  // largest area in the accent colour; it shows only once the page's first
  // calls (IsAuthed) have come back through the bridge.
  EXPECT_TRUE(shelltest::eventually(
      [&] {
        return shelltest::countPixels(screen->display(), *win, kAccentDark) +
                   shelltest::countPixels(screen->display(), *win, kAccentLight) >
               5000;
      },
      20s))
      << "the gate's sign-in button never showed";

  shelltest::iconify(screen->display(), *win);
  ASSERT_TRUE(shelltest::eventually([&] { return !shelltest::isViewable(screen->display(), *win); }, 5s));
  auto second = launch(*screen);
  ASSERT_TRUE(second) << second.error().text();
  auto secondExit = second->wait(10s);
  ASSERT_TRUE(secondExit) << secondExit.error().text();
  EXPECT_EQ(*secondExit, 0);
  EXPECT_TRUE(shelltest::eventually([&] { return shelltest::isViewable(screen->display(), *win); }, 5s))
      << "the second launch did not bring the window back";
  EXPECT_TRUE(app->running()) << "the first copy must keep running";

  shelltest::requestClose(screen->display(), *win);
  auto exit = app->wait(15s);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, 0);
}

TEST_F(DesktopWindow, AConnectedWindowClosedByTheWindowManagerStopsItsAgentAndExitsZero) {
  auto srv = service::Server::start({.token = "qrn_live_window"});
  ASSERT_TRUE(srv) << srv.error().text();
  writeSettings(R"({"server_addr":")" + (*srv)->hostPort() +
                R"(","insecure":true,"token":"qrn_live_window","auto_connect":true})");
  START_SCREEN(screen, 1280, 800);
  auto app = launch(*screen);
  ASSERT_TRUE(app) << app.error().text();
  auto win = shelltest::findWindow(screen->display(), "Quarno", 20s);
  ASSERT_TRUE(win) << "no window titled Quarno";

  // Connected: the agent has had its hello answered and answers a ping.
  auto link = (*srv)->awaitConnection(20s);
  ASSERT_TRUE(link) << link.error().text();
  ASSERT_TRUE(link->awaitHello(10s)) << "no hello";
  ASSERT_TRUE(link->ping());
  ASSERT_TRUE(link->nextOfType("pong", 10s)) << "the agent never answered a ping";

  // The agent's last status, the loops and the page's calls all still run
  // while the window goes; under the sanitizers any of them reaching the
  // window after it is freed ends the program with an error.
  shelltest::requestClose(screen->display(), *win);
  auto exit = app->wait(20s);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, 0);
  EXPECT_TRUE(link->awaitClosed(5s)) << "the agent's link stayed open after the program ended";
}

}  // namespace
