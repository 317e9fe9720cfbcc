#include "desktop/headless_shell.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace desktop {

namespace json = boost::json;

void HeadlessShell::emit(std::string_view event, std::optional<std::string> payloadJSON) {
  if (discardEvents_) return;
  std::string line = R"({"event":)" + json::serialize(json::string(event));
  if (payloadJSON) line += R"(,"data":)" + *payloadJSON;
  line += '}';
  out_(std::move(line));
}

void HeadlessShell::request(std::string_view name, std::string argsJSON) {
  out_(R"({"shell":)" + json::serialize(json::string(name)) + R"(,"args":)" + argsJSON + "}");
}

void HeadlessShell::show() { request("show"); }
void HeadlessShell::hide() { request("hide"); }
void HeadlessShell::minimise() { request("minimise"); }
void HeadlessShell::unminimise() { request("unminimise"); }

void HeadlessShell::toggleMaximise() {
  {
    std::lock_guard lock(mu_);
    maximised_ = !maximised_;
  }
  request("toggleMaximise");
}

bool HeadlessShell::isMaximised() {
  std::lock_guard lock(mu_);
  return maximised_;
}

void HeadlessShell::setSize(int width, int height) { request("setSize", json::serialize(json::array{width, height})); }
void HeadlessShell::setMinSize(int width, int height) {
  request("setMinSize", json::serialize(json::array{width, height}));
}
void HeadlessShell::centre() { request("centre"); }
void HeadlessShell::setAlwaysOnTop(bool on) { request("setAlwaysOnTop", json::serialize(json::array{on})); }
void HeadlessShell::setTheme(std::string_view mode) { request("setTheme", json::serialize(json::array{mode})); }

base::Result<void> HeadlessShell::setClipboard(const std::string& text) {
  request("setClipboard", json::serialize(json::array{json::string(text)}));
  return {};
}

void HeadlessShell::openURL(const std::string& url) {
  request("openURL", json::serialize(json::array{json::string(url)}));
}

base::Result<std::vector<ScreenInfo>> HeadlessShell::screens() {
  return std::vector<ScreenInfo>{{.width = 1920, .height = 1080, .current = true}};
}

void HeadlessShell::quit() {
  // The line first: once woken, the waiter may end the process.
  request("quit");
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::waitQuit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return quit_; });
}

}  // namespace desktop
