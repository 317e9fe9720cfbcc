// The whole chain a person uses to look at the agent's screen: the stand-in
// program with its screen viewer, quarno-agent-host on a virtual display,
// and curl fetching the picture, while xdotool moves a window across it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/xvfb.hpp"
#include "service/picture.hpp"

namespace {

using namespace std::chrono_literals;

bool red(const service::Picture& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
  const auto* px = p.at(x, y);
  return px[0] > 200 && px[1] < 60 && px[2] < 60;
}

base::Result<service::Picture> frame(const std::string& url) {
  auto got = fixtures::runCurl({"-sf", "--max-time", "15", url + "frame.png?mode=mjpeg&fps=10&quality=90"});
  if (got.exit != 0) return base::fail("curl " + std::to_string(got.exit) + ": " + got.body);
  return service::decodePNG(base::asBytes(got.body));
}

// The picture once `want` holds for it, within `limit`.
std::optional<service::Picture> frameWhere(const std::string& url,
                                           const std::function<bool(const service::Picture&)>& want,
                                           std::chrono::seconds limit = 15s) {
  std::optional<service::Picture> seen;
  fixtures::eventually(
      [&] {
        auto p = frame(url);
        if (p && want(*p)) seen = std::move(*p);
        return seen.has_value();
      },
      limit, 100ms);
  return seen;
}

TEST(ScreenViewer, TheStandInsPictureShowsAWindowWhereXdotoolMovedIt) {
  auto xv = fixtures::Xvfb::start({.width = 1024, .height = 768});
  if (!xv) GTEST_SKIP() << xv.error().text();
  auto home = fixtures::TempDir::create("screen-viewer");
  ASSERT_TRUE(home);
  auto env = xv->env();
  env.push_back("PATH=/usr/bin:/bin");

  auto xterm = fixtures::ChildProcess::start(
      {.program = "/usr/bin/xterm", .args = {"-bg", "red", "-fg", "red", "-geometry", "30x8+20+20"}, .env = env});
  ASSERT_TRUE(xterm) << xterm.error().text();
  const auto window = fixtures::runShell(xv->shellEnv() + "xdotool search --sync --onlyvisible --class xterm", 20s);
  ASSERT_EQ(window.exit, 0) << window.output;
  const std::string id = window.output.substr(0, window.output.find('\n'));

  auto svc = fixtures::ChildProcess::start({.program = QN_DEVSERVICE_PATH,
                                            .args = {"--token", "tok", "--screen-listen", "127.0.0.1:0"},
                                            .env = fixtures::inheritEnv({"PATH", "TMPDIR"})});
  ASSERT_TRUE(svc) << svc.error().text();
  auto link = svc->readJSON(20s);
  ASSERT_TRUE(link) << link.error().text();
  auto viewer = svc->readJSON(5s);
  ASSERT_TRUE(viewer) << viewer.error().text();
  const std::string url(viewer->at("url").as_string());

  // The screen permission is the computer's own to give, in the agent's configuration.
  std::filesystem::create_directories(home->path() / "config" / "quarno");
  ASSERT_TRUE(fixtures::writeFile(home->path() / "config" / "quarno" / "config.json", R"({"enable_screen":true})"));
  auto hostEnv = env;
  hostEnv.push_back("QUARNO_TOKEN=tok");
  hostEnv.push_back("HOME=" + home->path().string());
  hostEnv.push_back("XDG_CONFIG_HOME=" + (home->path() / "config").string());
  auto host = fixtures::ChildProcess::start(
      {.program = QN_AGENT_HOST_PATH,
       .args = {"--server", std::string(link->at("url").as_string()), "--local", "http://127.0.0.1:1"},
       .env = hostEnv});
  ASSERT_TRUE(host) << host.error().text();

  // The window is 30 × 8 cells at (20, 20): somewhere around (60, 40) is in it.
  auto before = frameWhere(
      url, [](const service::Picture& p) { return red(p, 60, 40); }, 30s);
  ASSERT_TRUE(before) << "the window never showed at its first place";
  EXPECT_EQ(before->width, 1024);
  EXPECT_EQ(before->height, 768);
  EXPECT_FALSE(red(*before, 700, 500));

  const auto moved = fixtures::runShell(xv->shellEnv() + "xdotool windowmove " + id + " 640 480", 20s);
  ASSERT_EQ(moved.exit, 0) << moved.output;
  auto after = frameWhere(url, [](const service::Picture& p) { return red(p, 680, 500) && !red(p, 60, 40); });
  ASSERT_TRUE(after) << "the window never showed at its new place";

  auto info = fixtures::runCurl({"-sf", url + "info"});
  auto v = base::json::parse(info.body);
  ASSERT_TRUE(v) << info.body;
  EXPECT_GT(v->at("frames").as_int64(), 1) << info.body;
}

}  // namespace
