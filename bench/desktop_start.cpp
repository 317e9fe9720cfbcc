// bench_desktop_start: under one Xvfb, the time from exec to the first frame
// that shows the interface (polled from the X server against the page's
// background colour, 40 px inside the window's left edge, where neither the
// gate nor the main view draws anything else) and the proportional set size
// of the whole process tree after an idle period, for quarno-desktop and, as
// the anchor, Debian's Chromium in app mode on the same built page. Beside
// the screen's answer, quarno-desktop's own: the time of the log entry its
// window writes at the first frame it draws after the page has loaded.
//   bench_desktop_start [--idle SECONDS]   (default 60)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "proc_stats.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kScreenW = 1920, kScreenH = 1080, kWinW = 1040, kWinH = 680;
// The page's background in its light theme, which both take under Xvfb.
constexpr unsigned long kPageBg = 0xF8FAFC;

// Proportional set size of `root` and every process below it, in KiB.
long treePSS(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = all.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      std::sscanf(all.c_str() + close + 2, "%c %d", &state, &ppid);
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
  }
  return total;
}

struct Figures {
  double startMs = -1;
  double paintMs = -1;  // from the program's log; -1 when it has none
  double cpuS = 0;
  long pssKiB = 0;
};

// Milliseconds from `start` to the time of the first log entry saying the
// page was first drawn, in the desktop log under `home`; -1 when none is.
double loggedFirstPaint(const std::filesystem::path& home, std::chrono::system_clock::time_point start) {
  std::ifstream in(home / "cache" / "Quarno" / "logs" / "desktop.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find("sayfa ilk kez cizildi") == std::string::npos || !line.starts_with("time=")) continue;
    const auto at = base::parseRFC3339(line.substr(5, line.find(' ') - 5));
    if (!at) return -1;
    return std::chrono::duration<double, std::milli>(at->sysTime() - start).count();
  }
  return -1;
}

std::optional<Figures> measure(Display* dpy, const std::string& display, const std::filesystem::path& program,
                               std::vector<std::string> args, int idleSeconds) {
  auto home = fixtures::TempDir::create("quarno-bench-start");
  if (!home) return std::nullopt;
  ::mkdir((home->path() / "run").c_str(), 0700);
  const auto h = home->path().string();
  const auto t0 = Clock::now();
  const auto wall0 = std::chrono::system_clock::now();
  auto child = fixtures::ChildProcess::start(
      {.program = program,
       .args = std::move(args),
       .env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + h, "XDG_RUNTIME_DIR=" + h + "/run",
               "XDG_CONFIG_HOME=" + h + "/config", "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache"},
       .stderrPath = "/dev/null"});
  if (!child) return std::nullopt;
  Figures f;
  const int x = (kScreenW - kWinW) / 2 + 40, y = kScreenH / 2;
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = img != nullptr ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
    if (img != nullptr) XDestroyImage(img);
    if (p == kPageBg) {
      f.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      f.cpuS = bench::processCPU(child->pid());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  f.pssKiB = treePSS(child->pid());
  f.paintMs = loggedFirstPaint(home->path(), wall0);
  (void)child->stop();
  // Let the screen go back to black before the next program starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::atoi(argv[i + 1]);

  auto screen = fixtures::Xvfb::start({.width = kScreenW, .height = kScreenH});
  if (!screen) {
    std::printf("desktop_start: Xvfb cannot start: %s\n", screen.error().text().c_str());
    return 0;
  }
  const std::string display = screen->display();
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) {
    std::printf("desktop_start: no X display\n");
    return 0;
  }

  const std::string page = std::string("file://") + QN_FRONTEND_DIST + "/index.html";
  auto desktop = measure(dpy, display, QN_DESKTOP_PATH, {}, idle);
  std::optional<Figures> anchor;
  if (::access("/usr/bin/chromium", X_OK) == 0)
    anchor = measure(
        dpy, display, "/usr/bin/chromium",
        {"--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run",
         "--no-default-browser-check", "--user-data-dir=/tmp/quarno-bench-chromium-" + display.substr(1),
         "--window-size=" + std::to_string(kWinW) + "," + std::to_string(kWinH),
         "--window-position=" + std::to_string((kScreenW - kWinW) / 2) + "," + std::to_string((kScreenH - kWinH) / 2),
         "--app=" + page},
        idle);
  XCloseDisplay(dpy);
  std::filesystem::remove_all("/tmp/quarno-bench-chromium-" + display.substr(1));

  std::printf("desktop_start (Xvfb %dx%d, idle %d s)\n", kScreenW, kScreenH, idle);
  std::printf("%-28s %14s %10s %14s %10s %12s\n", "", "first frame", "ratio", "PSS (tree)", "ratio", "own CPU");
  auto row = [&](const char* name, const std::optional<Figures>& f) {
    if (!f || f->startMs < 0) {
      std::printf("%-28s %14s\n", name, "no frame");
      return;
    }
    const double baseMs = anchor && anchor->startMs > 0 ? anchor->startMs : 0;
    const double baseKiB = anchor ? static_cast<double>(anchor->pssKiB) : 0;
    std::printf("%-28s %11.0f ms %10s %11ld KiB %10s %10.3f s\n", name, f->startMs,
                bench::ratio(f->startMs, baseMs).c_str(), f->pssKiB,
                bench::ratio(static_cast<double>(f->pssKiB), baseKiB).c_str(), f->cpuS);
  };
  row("quarno-desktop", desktop);
  row("chromium --app (anchor)", anchor);
  if (desktop && desktop->paintMs >= 0)
    std::printf("%-28s %11.0f ms %10s   (its log: first frame drawn after the page loaded)\n", "quarno-desktop (own)",
                desktop->paintMs,
                bench::ratio(desktop->paintMs, anchor && anchor->startMs > 0 ? anchor->startMs : 0).c_str());
  std::printf("targets: start-up and memory at most 1.0x the anchor's\n");
  return 0;
}
