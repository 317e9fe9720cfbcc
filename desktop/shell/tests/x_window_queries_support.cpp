#include <fmt/format.h>

#include <memory>
#include <regex>

#include "fixtures/child_process.hpp"
#include "x_window_queries.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace shelltest {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows come and go while the tests walk the tree (a starting GTK program
// makes and drops several): a request about a window that is already gone
// fails with BadWindow, and Xlib's default handler would end the whole test
// process for it. Such a failure only means "not this window".
int ignoreXError(Display*, XErrorEvent*) { return 0; }

DisplayPtr open(const std::string& display) {
  static const bool handlerSet = [] {
    XSetErrorHandler(ignoreXError);
    return true;
  }();
  (void)handlerSet;
  return DisplayPtr(XOpenDisplay(display.c_str()));
}

std::optional<Window> searchTitle(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = searchTitle(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<unsigned long> findWindow(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds timeout) {
  auto d = open(display);
  if (!d) return std::nullopt;
  std::optional<Window> found;
  eventually(
      [&] {
        found = searchTitle(d.get(), DefaultRootWindow(d.get()), title);
        return found.has_value();
      },
      timeout);
  return found;
}

std::optional<std::pair<int, int>> windowSize(const std::string& display, unsigned long window) {
  auto child = fixtures::ChildProcess::start({.program = "/usr/bin/xwininfo",
                                              .args = {"-display", display, "-id", fmt::format("{:#x}", window)},
                                              .env = {"PATH=/usr/bin:/bin"},
                                              .stderrPath = "/dev/null"});
  if (!child) return std::nullopt;
  auto text = child->readRest(std::chrono::seconds(5));
  if (!text) return std::nullopt;
  std::smatch w, h;
  static const std::regex width(R"(Width: (\d+))"), height(R"(Height: (\d+))");
  if (!std::regex_search(*text, w, width) || !std::regex_search(*text, h, height)) return std::nullopt;
  return std::pair{std::stoi(w[1]), std::stoi(h[1])};
}

bool isViewable(const std::string& display, unsigned long window) {
  auto d = open(display);
  XWindowAttributes a{};
  return d && XGetWindowAttributes(d.get(), window, &a) != 0 && a.map_state == IsViewable;
}

int countPixels(const std::string& display, unsigned long window, Rgb c) {
  auto d = open(display);
  if (!d) return 0;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d.get(), window, &a) == 0 || a.map_state != IsViewable) return 0;
  // What the screen shows, taken from the root window under the client.
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child);
  XImage* img = XGetImage(d.get(), DefaultRootWindow(d.get()), x, y, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  int count = 0;
  for (int j = 0; j < a.height; ++j)
    for (int i = 0; i < a.width; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      if (static_cast<int>((p >> 16) & 0xff) == c.r && static_cast<int>((p >> 8) & 0xff) == c.g &&
          static_cast<int>(p & 0xff) == c.b)
        ++count;
    }
  XDestroyImage(img);
  return count;
}

std::optional<double> meanBrightness(const std::string& display, unsigned long window, int x, int y, int w, int h) {
  auto d = open(display);
  if (!d || w <= 0 || h <= 0) return std::nullopt;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d.get(), window, &a) == 0 || a.map_state != IsViewable) return std::nullopt;
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), x, y, &rx, &ry, &child);
  XImage* img = XGetImage(d.get(), DefaultRootWindow(d.get()), rx, ry, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  double sum = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      sum += static_cast<double>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
    }
  XDestroyImage(img);
  return sum / (static_cast<double>(w) * h);
}

void iconify(const std::string& display, unsigned long window) {
  auto d = open(display);
  if (!d) return;
  XIconifyWindow(d.get(), window, DefaultScreen(d.get()));
  XSync(d.get(), False);
}

void requestClose(const std::string& display, unsigned long window) {
  auto d = open(display);
  if (!d) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.get(), window, False, NoEventMask, &ev);
  XSync(d.get(), False);
}

}  // namespace shelltest
