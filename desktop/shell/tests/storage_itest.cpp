// The page's localStorage outlives the program: one process writes it and
// quits at once, the next one reads it back. Each run is a fresh child
// process (forked before GTK is touched), as two launches of the program are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "fixtures/forked.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "shell/gtk_shell.hpp"
#include "test_page.hpp"
#include "x_window_queries.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script src="page.js"></script></body></html>)";

// Reports what the key held, then stores "light" in it.
constexpr std::string_view kPage = R"JS(
(async () => {
  while (!window.quarnoHost) await new Promise((r) => setTimeout(r, 10));
  const before = localStorage.getItem('qn-theme');
  localStorage.setItem('qn-theme', 'light');
  await window.quarnoHost.app.Seen(before === null ? '' : before);
})();
)JS";

// One launch in a child process: exit 0 when the page found "light", 1 when
// it found nothing, 2 when the page never answered, 3 without a window.
[[noreturn]] void lookInOneWindow(const std::filesystem::path& data) {
  std::atomic<int> seen{2};
  shell::GtkShell* self = nullptr;
  shell::WindowOptions o;
  o.assets = shelltest::testPage(kIndex, kPage);
  o.operations = {"Seen"};
  o.invoke = [&](std::string_view, const boost::json::array& args) -> base::Result<std::string> {
    seen = args.size() == 1 && args[0] == "light" ? 0 : 1;
    self->quit();
    return std::string("null");
  };
  o.dataDir = data;
  auto shell = shell::GtkShell::create(std::move(o));
  if (!shell) ::_exit(3);
  self = shell->get();
  std::thread guard([&] {
    if (!shelltest::eventually([&] { return seen != 2; }, 30s)) self->quit();
  });
  (*shell)->run(nullptr);
  guard.join();
  ::_exit(seen);
}

int launch(const std::filesystem::path& data) {
  const auto end = fixtures::runForked([&]() -> int { lookInOneWindow(data); });
  return end.exited() ? end.code : 100;
}

TEST(PageStorage, LocalStorageSurvivesARestart) {
  auto screen = fixtures::Xvfb::start({.width = 800, .height = 600});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  ::setenv("DISPLAY", screen->display().c_str(), 1);
  auto dir = fixtures::TempDir::create("quarno-storage");
  ASSERT_TRUE(dir);
  const auto data = dir->path() / "webview";

  const int first = launch(data);
  if (first == 3) GTEST_SKIP() << "no window could open";
  ASSERT_EQ(first, 1) << "a fresh folder must hold nothing";
  EXPECT_EQ(launch(data), 0) << "the value written before the restart is gone";
  EXPECT_EQ(launch(dir->path() / "other"), 1) << "another folder shares nothing";
}

}  // namespace
