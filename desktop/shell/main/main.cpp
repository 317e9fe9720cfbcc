// quarno-desktop: the desktop program. The entry function shared with the
// headless test program decides the mode, builds App and runs this window
// as its shell; a second copy hands over to the first and ends with 0.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/app_calls.hpp"
#include "desktop/entry.hpp"
#include "embedded_assets.hpp"
#include "shell/folders.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/single_instance.hpp"

namespace {

// What the running copy is told (and ignores): our arguments and folder.
std::string handOverMessage(const std::vector<std::string>& args) {
  boost::json::array a;
  for (const auto& s : args) a.emplace_back(s);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return boost::json::serialize(boost::json::object{{"args", std::move(a)}, {"cwd", cwd.string()}});
}

std::filesystem::path privateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

int runWindow(desktop::App& app, const std::vector<std::string>& args) {
  const shell::ShellTimings timings;
  const char* tmp = std::getenv("TMPDIR");
  auto dir = shell::instanceDir(std::getenv("XDG_RUNTIME_DIR"), tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  if (!dir) {
    app.logger().error("tek kopya kilidi kurulamadi", "hata", dir.error());
    return 1;
  }
  auto instance = shell::SingleInstance::acquire(*dir, shell::kInstanceID, handOverMessage(args), timings.HandOverWait);
  if (!instance) {
    app.logger().error("tek kopya kilidi kurulamadi", "hata", instance.error());
    return 1;
  }
  if (!*instance) return 0;  // the running copy shows its window

  shell::WindowOptions options;
  if (app.cfgCopy().Theme == "light") options.background = {248, 250, 252, 1};
  options.assets = embeddedAsset;
  options.operations = desktop::boundOperations();
  options.invoke = [&app](std::string_view method, const boost::json::array& a) {
    return desktop::invoke(app, method, a);
  };
  options.beforeClose = [&app] { return app.beforeClose(); };
  options.dataDir = privateFolder(shell::webDataFolder());
  options.cacheDir = privateFolder(shell::webCacheFolder());
  options.downloadDir = shell::downloadFolder();
#ifndef NDEBUG
  options.developerExtras = true;
#endif
  options.log = app.logger();
  auto window = shell::GtkShell::create(std::move(options));
  if (!window) {
    app.logger().error("pencere acilamadi", "hata", window.error());
    return 1;
  }
  (*instance)->listen([&app](std::string) { app.onSecondInstance(); });
  const int code = (*window)->run([&app, &window] { app.startup(window->get()); });
  // The window goes when this function returns, while the agent, the loops,
  // the page's calls and the second-launch listener may still be running.
  app.endShell();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  desktop::runEntry(args, desktop::AppDeps{}, [&args](desktop::App& app) { return runWindow(app, args); });
}
