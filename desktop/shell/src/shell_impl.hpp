#pragma once
// The window's state, shared by the files that build it: the window and its
// operations (gtk_shell.cpp), the page's calls and events (bridge.cpp), the
// scheme and navigation rules (page_policy.cpp) and downloads (downloads.cpp).
// Every GTK pointer here is touched on the GTK thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include "event_queue.hpp"
#include "gtk_thread.hpp"
#include "shell/call_pool.hpp"
#include "shell/gtk_shell.hpp"

namespace shell {

// The scheme the interface is served from, and the one origin it may show.
inline constexpr const char* kScheme = "quarno";
inline constexpr std::string_view kOrigin = "quarno://app";

struct GtkShell::Impl {
  explicit Impl(WindowOptions o)
      : options(std::move(o)), events(options.eventQueue), pool(options.callThreads, options.callQueue) {}

  WindowOptions options;
  GtkThread gtk;
  EventQueue events;
  // Declared last so it goes first: a page call still running when the
  // window goes finishes while everything it may reach is still here.
  CallPool pool;

  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool pageReady = false;  // the page has loaded: events may go to it
  // The window has not been shown yet and nothing has asked to show or hide
  // it: it shows once the page starts to arrive (see showFirst).
  bool firstShowDue = true;
  guint firstShowTimer = 0;
  // When the page was asked for, and the draw handler that reports the
  // first frame after it has loaded (0: none waiting).
  std::chrono::steady_clock::time_point loadAsked{};
  gulong firstPaintHandler = 0;
  bool draining = false;   // a batch of events is on its way to the page
  int requestedWidth = 0;  // the last size asked for (0: none)
  int requestedHeight = 0;

  // The last primary-button press on the page, the anchor of a move-drag.
  struct Press {
    bool seen = false;
    double rootX = 0, rootY = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press;

  // Shows the window the first time, unless that was done or decided already.
  void showFirst();
  void watchFirstPaint();

  // page_policy.cpp: the scheme, navigation and window rules.
  void registerScheme();
  void connectPolicy();
  // bridge.cpp: the message handler and the host script.
  void connectBridge(WebKitUserContentManager* manager);
  void drainEvents();
  // downloads.cpp
  void connectDownloads();
  // gtk_shell.cpp: the page's window functions (minimise, toggleMaximise,
  // isMaximised, startDrag) with their result as JSON text.
  base::Result<std::string> windowCall(std::string_view name, const boost::json::array& args);
  void startDrag(double screenX, double screenY);
};

using Impl = GtkShell::Impl;

}  // namespace shell
