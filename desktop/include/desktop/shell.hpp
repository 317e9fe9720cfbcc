#pragma once
// What the application object asks of the window it lives in. The GTK window
// and the headless shell of the test program both implement it; App never
// talks to a window any other way.
//
// Every operation may be called from any thread. emit() is never called
// before App::startup and never with an App lock held, so a shell may block
// in it (the headless one writes a line).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace desktop {

struct ScreenInfo {
  int width = 0;  // logical size
  int height = 0;
  bool current = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event to the interface. `payloadJSON` is one JSON value as
  // text (a record, a string, "null"); nullopt sends the event with no payload.
  virtual void emit(std::string_view event, std::optional<std::string> payloadJSON) = 0;

  // Prepares system notifications; fails when the session offers none.
  virtual base::Result<void> initNotifications() = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void toggleMaximise() = 0;
  virtual bool isMaximised() = 0;
  virtual void setSize(int width, int height) = 0;
  virtual void setMinSize(int width, int height) = 0;
  virtual void centre() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  // "dark", "light" or "" (the system's); a shell may ignore it.
  virtual void setTheme(std::string_view mode) = 0;

  virtual base::Result<void> setClipboard(const std::string& text) = 0;
  virtual void openURL(const std::string& url) = 0;
  // Fails when the screens cannot be listed.
  virtual base::Result<std::vector<ScreenInfo>> screens() = 0;

  // Ends the shell's run; the entry function then ends the process.
  virtual void quit() = 0;
};

}  // namespace desktop
