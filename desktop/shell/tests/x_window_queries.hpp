#pragma once
// The few X questions the window tests ask about the screen they run on
// (fixtures::Xvfb): Xlib, no further tools.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/eventually.hpp"

namespace shelltest {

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

using fixtures::eventually;

}  // namespace shelltest
