#pragma once
// A shell without a window, for the test program and benchmarks: every event
// and every window request becomes one JSON line handed to `out`; the window
// state is kept so that the interface's questions get answers.
//   {"event":"status","data":{...}}      an event with its payload
//   {"event":"auth:changed"}             an event without one
//   {"shell":"openURL","args":["https://..."]}   a request to the window
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "desktop/shell.hpp"

namespace desktop {

class HeadlessShell final : public Shell {
 public:
  // `out` gets one line at a time, without the line feed. With `discardEvents`
  // events are dropped unwritten (the benchmark's setting).
  explicit HeadlessShell(std::function<void(std::string)> out, bool discardEvents = false)
      : out_(std::move(out)), discardEvents_(discardEvents) {}

  void emit(std::string_view event, std::optional<std::string> payloadJSON) override;
  base::Result<void> initNotifications() override { return {}; }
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
  base::Result<std::vector<ScreenInfo>> screens() override;
  void quit() override;

  // Blocks until quit() was called.
  void waitQuit();

 private:
  void request(std::string_view name, std::string argsJSON = "[]");

  const std::function<void(std::string)> out_;
  const bool discardEvents_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool maximised_ = false;
};

}  // namespace desktop
