#pragma once
// A virtual X screen for one test: Xvfb at a given size on a free display
// number, optionally with openbox as its window manager, both stopped by
// process id when the object goes. Plus the few X questions the window
// tests ask (Xlib, no further tools).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "fixtures/child_process.hpp"

namespace shelltest {

class VirtualScreen {
 public:
  // Fails (the test skips with the text) when Xvfb or openbox cannot start.
  static base::Result<VirtualScreen> start(int width, int height, bool windowManager);
  const std::string& display() const { return display_; }

 private:
  VirtualScreen(std::string display, fixtures::ChildProcess xvfb)
      : display_(std::move(display)), xvfb_(std::move(xvfb)) {}
  std::string display_;
  fixtures::ChildProcess xvfb_;
  std::optional<fixtures::ChildProcess> wm_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The top-level client window titled `title`, polled until `timeout`.
std::optional<unsigned long> findWindow(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds timeout);
// Width and height as xwininfo reports them.
std::optional<std::pair<int, int>> windowSize(const std::string& display, unsigned long window);
// Whether the window is mapped and viewable.
bool isViewable(const std::string& display, unsigned long window);
// How many pixels of the window (as the screen shows it) have colour `c`.
int countPixels(const std::string& display, unsigned long window, Rgb c);
// The mean brightness (0-255, the average of red, green and blue) of a
// rectangle of the window as the screen shows it; nullopt when it cannot be read.
std::optional<double> meanBrightness(const std::string& display, unsigned long window, int x, int y, int w, int h);
void iconify(const std::string& display, unsigned long window);
// Asks the window to close the way a window manager's close button does.
void requestClose(const std::string& display, unsigned long window);

// Polls `check` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

}  // namespace shelltest
