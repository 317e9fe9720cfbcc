#pragma once
// What the application object's tests share: a shell that records what App
// asks of it, and an App made inside a throw-away HOME with fakes for the
// notifier, the engine probe and the detection of another agent.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.hpp"
#include "config_tree.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop_logger.hpp"
#include "desktop/shell.hpp"
#include "i18n/i18n.hpp"

namespace desktop::testing {

using namespace std::chrono_literals;

class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::optional<std::string> payload;
    // The payload as JSON (null when there is none).
    boost::json::value json() const { return payload ? boost::json::parse(*payload) : boost::json::value(); }
  };

  // Runs before an event is recorded, on the emitting thread (may block it).
  std::function<void(const Event&)> onEmit;

  void emit(std::string_view event, std::optional<std::string> payloadJSON) override {
    Event e{std::string(event), std::move(payloadJSON)};
    if (onEmit) onEmit(e);
    record(events_, std::move(e));
  }
  base::Result<void> initNotifications() override { return {}; }
  void show() override { request("show"); }
  void hide() override { request("hide"); }
  void minimise() override { request("minimise"); }
  void unminimise() override { request("unminimise"); }
  void toggleMaximise() override { request("toggleMaximise"); }
  bool isMaximised() override { return false; }
  void setSize(int w, int h) override { request("setSize " + std::to_string(w) + "x" + std::to_string(h)); }
  void setMinSize(int w, int h) override { request("setMinSize " + std::to_string(w) + "x" + std::to_string(h)); }
  void centre() override { request("centre"); }
  void setAlwaysOnTop(bool on) override { request(on ? "onTop" : "notOnTop"); }
  void setTheme(std::string_view mode) override { request("theme " + std::string(mode)); }
  base::Result<void> setClipboard(const std::string& text) override {
    request("clipboard " + text);
    return {};
  }
  void openURL(const std::string& url) override { request("open " + url); }
  base::Result<std::vector<ScreenInfo>> screens() override { return screens_; }
  void quit() override { request("quit"); }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.name);
    return names;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    requests_.clear();
  }
  // Waits until `pred` holds for the recorded events.
  bool waitEvents(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // Waits for an event of this name (and, for "status", this state) after the first `skip` events.
  bool waitEvent(const std::string& name, std::chrono::milliseconds limit = 10s, const std::string& state = "") {
    return waitEvents(
        [&](const std::vector<Event>& all) {
          for (const auto& e : all) {
            if (e.name != name) continue;
            if (state.empty() || e.json().as_object().at("state").as_string() == state) return true;
          }
          return false;
        },
        limit);
  }

  base::Result<std::vector<ScreenInfo>> screens_ = std::vector<ScreenInfo>{{1920, 1080, true}};

 private:
  void request(std::string r) { record(requests_, std::move(r)); }
  template <class T>
  void record(std::vector<T>& list, T item) {
    {
      std::lock_guard lock(mu_);
      list.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> requests_;
};

// Notifications as the fake notifier received them.
struct NotifyRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids, titles, bodies;
  void add(const std::string& id, const std::string& title, const std::string& body) {
    {
      std::lock_guard lock(mu);
      ids.push_back(id);
      titles.push_back(title);
      bodies.push_back(body);
    }
    cv.notify_all();
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.substr(0, id.find('-')));
    return out;
  }
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ids.size() >= n; });
  }
};

class AppTest : public ConfigTree {
 protected:
  void SetUp() override {
    ConfigTree::SetUp();
    i18n::Set("en");
    if (const char* v = std::getenv("XDG_CACHE_HOME")) savedCache_ = v;
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    // A loopback port where nothing listens: an agent started by a test never leaves the machine.
    writeFile(userFile(), R"({"server_addr":"127.0.0.1:9","insecure":true})");
    deps.logger = newDesktopLoggerAt((root / "logs").string());
    deps.notify = [this](const std::string& id, const std::string& title, const std::string& body) {
      notes.add(id, title, body);
      return base::Result<void>{};
    };
    deps.detectService = [this] {
      ++detections;
      ServiceState s;
      s.Found = serviceFound.load();
      return s;
    };
    // Control sockets of this test's own, where nothing listens unless a test puts an agent there.
    deps.userCtlSocket = (root / "ctl-user.sock").string();
    deps.systemCtlSocket = (root / "ctl-system.sock").string();
    deps.autostart = [] {
      return base::Result<std::unique_ptr<autostart::Manager>>(base::fail("no manager in tests"));
    };
    deps.timings.OldAgentWait = 3s;
    deps.timings.TelemetryEvery = 1h;
    deps.timings.ServiceEvery = 1h;
    deps.timings.FlyoutPlace = 1ms;
    deps.timings.FlyoutRestore = 1ms;
    deps.timings.FlyoutReopenGuard = 200ms;
    deps.agentTimings.BackoffStart = 50ms;
    deps.agentTimings.BackoffMax = 200ms;
    deps.agentTimings.TeardownGrace = 500ms;
  }
  void TearDown() override {
    app.reset();
    if (savedCache_)
      ::setenv("XDG_CACHE_HOME", savedCache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    ConfigTree::TearDown();
  }

  // NewApp with `deps` as they are now; `started` runs the start hook with the recording shell.
  App& make(bool started = true) {
    app = App::NewApp(false, deps);
    if (started) app->startup(&shell);
    return *app;
  }
  // Makes every later save fail: the settings folder's place is taken by a file.
  void breakSaves() {
    std::filesystem::remove_all(configDir() / "quarno");
    std::filesystem::create_directories(configDir());
    writeFile((configDir() / "quarno").string(), "not a folder");
  }

  AppDeps deps;
  RecordingShell shell;
  NotifyRecord notes;
  std::atomic<int> detections{0};
  std::atomic<bool> serviceFound{false};
  std::shared_ptr<App> app;

 private:
  std::optional<std::string> savedCache_;
};

}  // namespace desktop::testing
