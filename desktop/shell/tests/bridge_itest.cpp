// The real bridge in a real window (Xvfb, no window manager), with a small
// page of the test's own: bound calls resolve and reject, an event payload
// arrives as data, a burst of events keeps its newest and its order, the page
// cannot navigate away or open a window, and a download is written and its
// place told to the page.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "shell/gtk_shell.hpp"
#include "test_page.hpp"
#include "x_window_queries.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head>
<body><p>bridge</p><script src="page.js"></script></body></html>)";

// Reports everything it learns through the bridge itself.
constexpr std::string_view kPage = R"JS(
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (!window.quarnoHost) await sleep(10);
  const h = window.quarnoHost;
  const out = { names: Object.keys(h.app).sort() };
  out.echo = await h.app.Echo('héllo', 2, { a: [1, null] });
  try {
    await h.app.Fail(1);
    out.fail = 'resolved';
  } catch (e) {
    out.fail = e instanceof Error ? e.message : 'not an Error';
  }
  out.maximised = await h.window.isMaximised();
  out.opened = window.open('https://example.invalid/') !== null;
  location.href = 'https://example.invalid/';
  await sleep(300);
  out.href = location.href;
  let burst = { count: 0, last: -1, ordered: true };
  h.events.on('burst', (p) => {
    if (p.seq <= burst.last) burst.ordered = false;
    burst.last = p.seq;
    burst.count++;
  });
  h.events.on('ping', (p) => {
    out.ping = p;
    h.app.Report(JSON.stringify(out));
  });
  h.events.on('download:saved', (p) => h.app.Report(JSON.stringify({ saved: p })));
  h.events.on('done', () => {
    h.app.Report(JSON.stringify({ burst }));
    const url = URL.createObjectURL(new Blob(['Time,Path\n12:00:00,"=1+2"\n'], { type: 'text/csv' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = '../quarno-logs.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);  // as the interface's export does
  });
  await h.app.Ready();
})();
)JS";

class Recorder {
 public:
  void add(std::string name, std::string value) {
    std::lock_guard lock(mu_);
    seen_[name].push_back(std::move(value));
  }
  std::vector<std::string> get(const std::string& name) {
    std::lock_guard lock(mu_);
    return seen_[name];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Bridge, CallsEventsNavigationAndDownloadsThroughARealPage) {
  auto screen = fixtures::Xvfb::start({.width = 1280, .height = 800});
  if (!screen) GTEST_SKIP() << "no X screen: " << screen.error().text();
  ::setenv("DISPLAY", screen->display().c_str(), 1);
  auto dir = fixtures::TempDir::create("quarno-bridge");
  ASSERT_TRUE(dir);

  Recorder rec;
  shell::GtkShell* shellPtr = nullptr;
  std::atomic<bool> ready{false};
  shell::WindowOptions o;
  o.assets = shelltest::testPage(kIndex, kPage);
  o.operations = {"Echo", "Fail", "Ready", "Report"};
  o.invoke = [&](std::string_view method, const json::array& args) -> base::Result<std::string> {
    if (method == "Fail") return base::fail("Fail: bad arguments");
    if (method == "Echo") return json::serialize(args);
    if (method == "Ready") ready = true;
    if (method == "Report") rec.add("report", args.empty() ? "" : std::string(args[0].as_string()));
    return std::string("null");
  };
  o.downloadDir = dir->path() / "downloads";
  auto created = shell::GtkShell::create(std::move(o));
  if (!created) GTEST_SKIP() << "no window: " << created.error().text();
  shellPtr = created->get();

  // The test's side runs beside the GTK loop, as the application does.
  const std::string hostile = R"({"text":"</script><img src=x onerror=alert(1)>'\"\u2028`${1}`"})";
  std::thread driver([&] {
    auto quit = [&] { shellPtr->quit(); };
    if (!shelltest::eventually([&] { return ready.load(); }, 30s)) return quit();
    shellPtr->emit("ping", hostile);
    if (!shelltest::eventually([&] { return rec.get("report").size() == 1; }, 10s)) return quit();
    for (int i = 0; i < 10000; ++i) shellPtr->emit("burst", R"({"seq":)" + std::to_string(i) + "}");
    shellPtr->emit("done", std::nullopt);
    const auto csv = dir->path() / "downloads" / "quarno-logs.csv";
    shelltest::eventually(
        [&] { return rec.get("report").size() == 3 && std::filesystem::exists(csv) && !readFile(csv).empty(); }, 20s);
    quit();
  });
  EXPECT_EQ((*created)->run(nullptr), 0);
  driver.join();

  const auto reports = rec.get("report");
  ASSERT_EQ(reports.size(), 3u) << "the page did not report back";
  const json::object first = json::parse(reports[0]).as_object();
  EXPECT_EQ(json::serialize(first.at("names")), R"(["Echo","Fail","Ready","Report"])");
  EXPECT_EQ(json::serialize(first.at("echo")), R"(["héllo",2,{"a":[1,null]}])");
  EXPECT_EQ(first.at("fail").as_string(), "Fail: bad arguments");
  EXPECT_EQ(first.at("maximised"), json::value(false));
  EXPECT_EQ(first.at("opened"), json::value(false)) << "a new window opened";
  EXPECT_EQ(first.at("href").as_string(), "quarno://app/index.html") << "the page navigated away";
  EXPECT_EQ(json::serialize(first.at("ping")), json::serialize(json::parse(hostile)));

  const json::object burst = json::parse(reports[1]).as_object().at("burst").as_object();
  EXPECT_EQ(burst.at("last").as_int64(), 9999) << "the newest event must arrive";
  EXPECT_EQ(burst.at("ordered"), json::value(true));
  EXPECT_GT(burst.at("count").as_int64(), 0);

  // The suggested name's folder part is dropped: the file lands in the folder.
  EXPECT_EQ(readFile(dir->path() / "downloads" / "quarno-logs.csv"), "Time,Path\n12:00:00,\"=1+2\"\n");
  // The page learns the file's path, as a path (not a URI).
  EXPECT_EQ(json::parse(reports[2]).as_object().at("saved").at("path").as_string(),
            (dir->path() / "downloads" / "quarno-logs.csv").string());
}

}  // namespace
