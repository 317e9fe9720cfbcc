#pragma once
// The desktop window: one frameless GTK 3 window holding a WebKitGTK 4.1 view
// of the embedded interface, served from the "quarno" URI scheme, with the
// bridge that lets the page call the bound operations and receive events.
//
// Threads: create() and run() belong to the thread that becomes the GTK
// thread (the process's main thread). Every desktop::Shell operation may be
// called from any thread: window requests are handed to the GTK thread;
// questions (isMaximised, screens) wait for its answer, or give a neutral
// answer once the loop has ended. The page's calls run on a bounded pool and
// their results go back to the page on the GTK thread.
#include <boost/json/array.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "desktop/shell.hpp"

namespace shell {

struct ShellTimings {
  // How long a second copy waits for the running one to take its hand-over.
  std::chrono::milliseconds HandOverWait{5000};
};

// One file of the interface by its path under the scheme's root ("index.html",
// "fonts/plex-latin.woff2"); nullopt when there is none.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// A bound operation: its arguments as a JSON array, its result as JSON text.
using Invoke = std::function<base::Result<std::string>(std::string_view method, const boost::json::array& args)>;

struct Rgba {
  int red = 0, green = 0, blue = 0;  // 0-255
  double alpha = 1;                  // 0-1, as GdkRGBA has it
};

struct WindowOptions {
  std::string title = "Quarno";
  int width = 1040, height = 680;
  int minWidth = 860, minHeight = 560;
  Rgba background{10, 10, 10, 1};
  AssetLookup assets;
  // The bound operations the page sees under quarnoHost.app, and how they run.
  std::vector<std::string> operations;
  Invoke invoke;
  // Called on the GTK thread when the window is asked to close; true keeps it open.
  std::function<bool()> beforeClose;
  // The web view's storage (localStorage) and cache; empty paths keep nothing.
  std::filesystem::path dataDir;
  std::filesystem::path cacheDir;
  // Where downloads (the request log's CSV) are written.
  std::filesystem::path downloadDir;
  bool developerExtras = false;
  base::Logger log = base::defaultLogger();
  std::size_t callThreads = 8;
  std::size_t callQueue = 256;
  // Events kept while the page is busy; beyond it the oldest are dropped.
  std::size_t eventQueue = 4096;
  // The window first shows when its page starts to arrive, or after this
  // long, whichever comes first.
  std::chrono::milliseconds showBy{2000};
};

class GtkShell final : public desktop::Shell {
 public:
  // Initialises GTK on this thread, builds the window (not yet shown) and
  // starts loading the page, whose web process then starts while the rest
  // of the program does; fails when no display can be opened.
  static base::Result<std::unique_ptr<GtkShell>> create(WindowOptions options);
  ~GtkShell() override;

  // Calls `onStart` on the GTK thread and runs the loop until quit() or the
  // window closes. The window shows as the page starts to arrive (or after
  // WindowOptions::showBy), so the page's first frame follows at once
  // instead of an empty window. Gives 0.
  int run(const std::function<void()>& onStart);

  void emit(std::string_view event, std::optional<std::string> payloadJSON) override;
  base::Result<void> initNotifications() override;
  void show() override;
  void hide() override;
  void minimise() override;
  void unminimise() override;
  void toggleMaximise() override;
  bool isMaximised() override;
  void setSize(int width, int height) override;
  void setMinSize(int width, int height) override;
  void centre() override;
  void setAlwaysOnTop(bool on) override;
  void setTheme(std::string_view mode) override;
  base::Result<void> setClipboard(const std::string& text) override;
  void openURL(const std::string& url) override;
  base::Result<std::vector<desktop::ScreenInfo>> screens() override;
  void quit() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
