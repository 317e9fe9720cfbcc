// The built interface in the real WebKitGTK window (Xvfb, no window manager),
// dark theme: selects and checkboxes must be drawn dark. WebKitGTK paints
// native form controls with the desktop's light GTK theme whatever the page's
// color-scheme says, so only the screen itself shows whether the page's own
// drawing took over.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixtures/xvfb.hpp"
#include "shell/gtk_shell.hpp"
#include "x_window_queries.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Waits for the main view, turns the theme dark, then on each "probe" event
// opens a page and reports where one control sits.
constexpr std::string_view kProbe = R"JS(
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const main = () => document.getElementById('main');
  while (!window.quarnoHost || !main() || main().hidden) await sleep(50);
  if (QTheme.effective() !== 'dark') QTheme.toggle();
  const h = window.quarnoHost;
  h.events.on('probe', async (p) => {
    document.querySelector(`.nav-btn[data-page="${p.page}"]`).click();
    await sleep(300);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const r = document.querySelector(p.sel).getBoundingClientRect();
    h.app.Report(JSON.stringify({ x: r.left, y: r.top, w: r.width, h: r.height,
                                  dark: !document.documentElement.classList.contains('light') }));
  });
  h.app.Ready();
})();
)JS";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ThemeInWindow, SelectsAndCheckboxesAreDarkInTheDarkTheme) {
  const std::filesystem::path dist = QN_FRONTEND_DIST;
  if (dist.empty() || !std::filesystem::exists(dist / "index.html")) GTEST_SKIP() << "the web interface is not built";
  auto screen = fixtures::Xvfb::start({.width = 1280, .height = 800});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  ::setenv("DISPLAY", screen->display().c_str(), 1);

  // The built page as the program embeds it, plus the probe.
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dist).generic_string()] = readFile(e.path());
  std::string& index = files["index.html"];
  index.insert(index.rfind("</body>"), "<script src=\"probe.js\"></script>\n");
  files["probe.js"] = std::string(kProbe);

  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<bool> ready{false};
  shell::WindowOptions o;
  o.assets = [&files](std::string_view path) -> std::optional<std::string_view> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  o.operations = {"IsAuthed", "GetLanguage", "GetConfig", "GetStatus", "SetTheme", "Ready", "Report"};
  o.invoke = [&](std::string_view method, const json::array& args) -> base::Result<std::string> {
    if (method == "IsAuthed") return std::string("true");
    if (method == "GetLanguage") return std::string(R"({"setting":"","effective":"en"})");
    if (method == "GetStatus") return std::string(R"({"state":"stopped"})");
    if (method == "Ready") ready = true;
    if (method == "Report" && !args.empty()) {
      std::lock_guard lock(mu);
      reports.emplace_back(args[0].as_string());
    }
    return std::string("null");
  };
  auto created = shell::GtkShell::create(std::move(o));
  if (!created) GTEST_SKIP() << "no window: " << created.error().text();
  shell::GtkShell* win = created->get();

  struct Case {
    const char* page;
    const char* sel;
  };
  const Case cases[] = {
      {"logs", "#logMethod"}, {"logs", "#logStatus"}, {"settings", "#langSelect"}, {"tunnels", "#shareSecure"}};
  struct Seen {
    std::string sel, report;
    std::optional<double> brightness;
  };
  std::vector<Seen> seen;
  std::thread driver([&] {
    if (!shelltest::eventually([&] { return ready.load(); }, 30s)) return win->quit();
    auto window = shelltest::findWindow(screen->display(), "Quarno", 10s);
    if (!window) return win->quit();
    for (const Case& c : cases) {
      const std::size_t before = [&] {
        std::lock_guard lock(mu);
        return reports.size();
      }();
      win->emit("probe", std::string(R"({"page":")") + c.page + R"(","sel":")" + c.sel + R"("})");
      Seen s{c.sel, "", std::nullopt};
      if (shelltest::eventually(
              [&] {
                std::lock_guard lock(mu);
                return reports.size() > before;
              },
              10s)) {
        {
          std::lock_guard lock(mu);
          s.report = reports.back();
        }
        const json::object r = json::parse(s.report).as_object();
        // Inside the border, where the control's own face is.
        const int x = static_cast<int>(r.at("x").to_number<double>()) + 2;
        const int y = static_cast<int>(r.at("y").to_number<double>()) + 2;
        const int w = static_cast<int>(r.at("w").to_number<double>()) - 4;
        const int h = static_cast<int>(r.at("h").to_number<double>()) - 4;
        s.brightness = shelltest::meanBrightness(screen->display(), *window, x, y, w, h);
      }
      seen.push_back(std::move(s));
    }
    win->quit();
  });
  EXPECT_EQ(win->run(nullptr), 0);
  driver.join();

  ASSERT_EQ(seen.size(), std::size(cases)) << "the page never became ready";
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.sel);
    ASSERT_FALSE(s.report.empty()) << "no report";
    EXPECT_EQ(json::parse(s.report).as_object().at("dark"), json::value(true)) << s.report;
    ASSERT_TRUE(s.brightness) << "the screen could not be read";
    // The dark surfaces are about 38; a light GTK control is above 200.
    EXPECT_LT(*s.brightness, 90) << s.report;
  }
}

}  // namespace
