// When the window first shows: with its page as it arrives, and also when
// the page cannot load at all; and the log entry of the first frame drawn
// once the page has loaded. Each case is a fresh child process (forked
// before GTK is touched), as each launch of the program is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "fixtures/forked.hpp"
#include "fixtures/xvfb.hpp"
#include "shell/gtk_shell.hpp"
#include "test_page.hpp"
#include "x_window_queries.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="background:#123456"><p>hello</p></body></html>)";

class Lines final : public base::LogSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  bool has(std::string_view part) {
    std::lock_guard lock(mu_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

enum Outcome { Shown = 0, NeverShown = 1, NoPaintLogged = 2, NoWindow = 3 };

// One window, in the child: ends the process with its outcome, leaving GTK
// and WebKit to the kernel.
[[noreturn]] void showOneWindow(const std::string& display, const shell::AssetLookup& assets, bool wantPaintLogged) {
  auto lines = std::make_shared<Lines>();
  shell::WindowOptions o;
  o.title = "FirstShow";
  o.assets = assets;
  o.log = base::Logger(base::LoggerOptions{.sink = lines});
  // Long enough that only the page's arrival (or failure) can show it.
  o.showBy = 60s;
  auto created = shell::GtkShell::create(std::move(o));
  if (!created) ::_exit(NoWindow);
  shell::GtkShell* self = created->get();
  std::atomic<int> outcome{NeverShown};
  std::thread guard([&] {
    auto win = shelltest::findWindow(display, "FirstShow", 30s);
    if (win && shelltest::eventually([&] { return shelltest::isViewable(display, *win); }, 30s)) {
      outcome = Shown;
      if (wantPaintLogged && !shelltest::eventually([&] { return lines->has("sayfa ilk kez cizildi"); }, 20s))
        outcome = NoPaintLogged;
    }
    self->quit();
  });
  (*created)->run(nullptr);
  guard.join();
  ::_exit(outcome);
}

// One window in a child process; its outcome as the exit code.
int launch(const std::string& display, const shell::AssetLookup& assets, bool wantPaintLogged) {
  const auto end = fixtures::runForked([&]() -> int { showOneWindow(display, assets, wantPaintLogged); });
  return end.exited() ? end.code : 100;
}

TEST(FirstShow, TheWindowShowsWithItsPageAndWhenThePageCannotLoad) {
  auto screen = fixtures::Xvfb::start({.width = 1280, .height = 800});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  ::setenv("DISPLAY", screen->display().c_str(), 1);
  struct Case {
    const char* name;
    shell::AssetLookup assets;
    bool wantPaintLogged;
  };
  const Case cases[] = {
      {"a page that loads", shelltest::testPage(kIndex, ""), true},
      {"no page at all", [](std::string_view) { return std::optional<std::string_view>(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int outcome = launch(screen->display(), c.assets, c.wantPaintLogged);
    if (outcome == NoWindow) GTEST_SKIP() << "no window could open";
    EXPECT_NE(outcome, NeverShown) << "the window never showed";
    EXPECT_NE(outcome, NoPaintLogged) << "no log entry of the first frame";
    EXPECT_EQ(outcome, Shown);
  }
}

}  // namespace
