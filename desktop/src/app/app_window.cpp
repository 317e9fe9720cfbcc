// Window control, the flyout panel and system notifications.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"
#include "metrics/metrics.hpp"
#include "notify/notify.hpp"

namespace desktop {
namespace {

// kind + "-" + local "HHMMSS.mmm".
std::string notificationID(const std::string& kind) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return kind + "-" + buf;
}

}  // namespace

void App::ShowWindow() {
  if (auto s = shell_.lease()) {
    visible_ = true;
    s->show();
  }
}

void App::HideWindow() {
  if (auto s = shell_.lease()) {
    visible_ = false;
    s->hide();
  }
}

void App::QuitApp() {
  Disconnect();
  if (auto s = shell_.lease()) s->quit();
}

void App::onSecondInstance() { ShowWindow(); }

bool App::beforeClose() { return false; }

void App::ResizeWindow(std::int64_t width, std::int64_t height) {
  auto s = shell_.lease();
  if (!s) return;
  // Sizes come from the interface: keep them to what an int holds.
  auto clampSize = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, 1 << 20)); };
  int w = clampSize(width), h = clampSize(height);
  if (auto screens = s->screens(); screens && !screens->empty()) {
    ScreenInfo scr = screens->front();
    for (const auto& one : *screens)
      if (one.current) scr = one;
    if (scr.width > 40) w = std::min(w, scr.width - 40);
    if (scr.height > 80) h = std::min(h, scr.height - 80);
  }
  s->setSize(w, h);
  s->centre();
}

void App::OpenBrowser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return;
  if (auto s = shell_.lease()) s->openURL(url);
}

base::Result<void> App::CopyClipboard(const std::string& text) {
  if (auto s = shell_.lease()) return s->setClipboard(text);
  return {};
}

std::optional<protocol::Metrics> App::GetHardwareMetrics() {
  auto sample = metrics::Collect();
  if (!sample) return std::nullopt;
  return *sample;
}

void App::notify(const std::string& kind, const std::string& title, const std::string& body) {
  if (!shell_.attached() || !GetNotifications()) return;
  spawn([this, id = notificationID(kind), title, body] {
    auto sent = deps_.notify ? deps_.notify(id, title, body) : notify::send(id, title, body);
    if (!sent) log_.debug("bildirim gonderilemedi", "hata", sent.error());
  });
}

void App::notifyTransition(const std::string& prevState, bool wasUp, const agent::Status& st) {
  if (prevState == st.State) return;
  if (st.State == agent::StateConnected) {
    if (wasUp)
      notify("reconnected", tm("note.reconnected"), tm("note.reconnectedBody"));
    else
      notify("connected", tm("note.connected"), tm("note.connectedBody"));
    return;
  }
  if (prevState == agent::StateConnected && (st.State == agent::StateReconnecting || st.State == agent::StateFatal)) {
    // The agent's own text is Turkish: the first line says what happens next
    // in the user's language, the agent's text follows as the detail.
    std::string body = tm(st.State == agent::StateFatal ? "note.stoppedBody" : "note.retryingBody");
    if (!st.Message.empty()) body += "\n" + st.Message;
    notify("disconnected", tm("note.disconnected"), body);
  }
}

// ---- flyout ----

void App::OpenFlyout() {
  auto s = shell_.lease();
  if (!s) return;
  bool wasVisible = false;
  {
    std::lock_guard lock(flyout_.mu);
    if (!flyout_.active) {
      flyout_.wasVisible = visible_.load();
      flyout_.active = true;
    }
    wasVisible = flyout_.wasVisible;
  }
  if (wasVisible) s->hide();
  emit("flyout:open", "null");
  s->setMinSize(0, 0);
  s->setSize(360, 540);
  s->setAlwaysOnTop(true);
  std::this_thread::sleep_for(t_.FlyoutPlace);
  visible_ = true;
  s->show();
  s->unminimise();
}

void App::ToggleFlyout() {
  bool active = false;
  std::chrono::steady_clock::time_point lastBlur;
  {
    std::lock_guard lock(flyout_.mu);
    active = flyout_.active;
    lastBlur = flyout_.lastBlur;
  }
  if (lastBlur != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - lastBlur < t_.FlyoutReopenGuard)
    return;
  if (active && visible_.load())
    CloseFlyout(false);
  else
    OpenFlyout();
}

void App::FlyoutBlur() {
  bool wasActive = false;
  {
    std::lock_guard lock(flyout_.mu);
    wasActive = flyout_.active;
    if (wasActive) flyout_.lastBlur = std::chrono::steady_clock::now();
  }
  if (wasActive) CloseFlyout(false);
}

void App::CloseFlyout(bool restoreMain) {
  bool wasVisible = false;
  {
    std::lock_guard lock(flyout_.mu);
    wasVisible = flyout_.active && flyout_.wasVisible;
  }
  leaveFlyout();
  if (restoreMain || wasVisible)
    ShowWindow();
  else
    HideWindow();
}

void App::leaveFlyout() {
  auto s = shell_.lease();
  if (!s) return;
  {
    std::lock_guard lock(flyout_.mu);
    const bool wasActive = flyout_.active;
    flyout_.active = false;
    if (!wasActive) return;
  }
  s->hide();
  visible_ = false;
  emit("flyout:close", "null");
  s->setAlwaysOnTop(false);
  s->setMinSize(860, 560);
  // No saved bounds on this platform: the default size, centred.
  s->setSize(1040, 680);
  s->centre();
  std::this_thread::sleep_for(t_.FlyoutRestore);
}

void App::CloseMain() { QuitApp(); }

}  // namespace desktop
