#include "shell/gtk_shell.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdint>

#include "shell_impl.hpp"

namespace shell {
namespace {

void toggleMaximised(GtkWindow* window) {
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
}

bool isNumber(const boost::json::value& v) { return v.is_double() || v.is_int64() || v.is_uint64(); }

GdkRGBA toGdk(const Rgba& c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha}; }

void setMinimum(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// A time the window manager accepts for raising the window: a present with
// no time counts as stolen focus under focus-stealing prevention.
guint32 raiseTime(GtkWindow* window) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
  return GDK_CURRENT_TIME;
}

WebKitWebsiteDataManager* dataManager(const WindowOptions& o) {
  if (o.dataDir.empty()) return webkit_website_data_manager_new_ephemeral();
  return webkit_website_data_manager_new("base-data-directory", o.dataDir.c_str(), "base-cache-directory",
                                         o.cacheDir.empty() ? o.dataDir.c_str() : o.cacheDir.c_str(), nullptr);
}

gboolean rememberPress(GtkWidget*, GdkEventButton* ev, Impl* self) {
  if (ev->button == 1 && ev->type == GDK_BUTTON_PRESS) {
    self->press.seen = true;
    self->press.rootX = ev->x_root;
    self->press.rootY = ev->y_root;
    self->press.time = ev->time;
  }
  return FALSE;
}

}  // namespace

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(WindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("ekran acilamadi");
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* p = impl.get();
  const WindowOptions& o = p->options;

  WebKitWebsiteDataManager* manager = dataManager(o);
  p->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local page, nothing fetched from outside: the browser caches (memory
  // cache, back-forward pages) would only hold memory.
  webkit_web_context_set_cache_model(p->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  p->registerScheme();
  p->connectDownloads();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  p->connectBridge(content);
  p->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p->context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(p->view);
  webkit_settings_set_enable_developer_extras(settings, o.developerExtras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.developerExtras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // One local page of boxes and text, no video, canvas or 3D: the web
  // process paints it straight into shared memory. Compositing through GL
  // adds a second pass, which without a GPU (a virtual or remote display)
  // runs on the CPU and holds back the first frame by hundreds of ms.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA bg = toGdk(o.background);
  webkit_web_view_set_background_color(p->view, &bg);
  p->connectPolicy();

  p->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(p->window, o.title.c_str());
  gtk_window_set_decorated(p->window, FALSE);
  gtk_window_set_default_size(p->window, o.width, o.height);
  setMinimum(p->window, o.minWidth, o.minHeight);
  gtk_window_set_position(p->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));
  gtk_widget_show(GTK_WIDGET(p->view));

  g_signal_connect(p->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Impl* self) -> gboolean {
                     return self->options.beforeClose && self->options.beforeClose() ? TRUE : FALSE;
                   }),
                   p);
  g_signal_connect(p->window, "destroy", G_CALLBACK(+[](GtkWidget*, Impl* self) {
                     self->window = nullptr;
                     self->view = nullptr;
                     if (self->loop != nullptr) g_main_loop_quit(self->loop);
                   }),
                   p);
  g_signal_connect(p->view, "button-press-event", G_CALLBACK(rememberPress), p);
  g_signal_connect(p->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, Impl* self) {
                     if (ev == WEBKIT_LOAD_STARTED) self->pageReady = false;
                     // The first bytes of the page are in: its first frame is
                     // near, and a window shown now waits for it the least.
                     if (ev == WEBKIT_LOAD_COMMITTED) self->showFirst();
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     self->pageReady = true;
                     self->watchFirstPaint();
                     self->drainEvents();
                   }),
                   p);
  g_signal_connect(p->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, Impl* self) -> gboolean {
                     self->options.log.warn("sayfa yuklenemedi", "adres", uri != nullptr ? uri : "", "hata",
                                            err != nullptr ? err->message : "");
                     self->showFirst();
                     return FALSE;
                   }),
                   p);
  // Starting the web process is the longest step of the start: it runs
  // while the window is shown and the application's start hook runs.
  p->loadAsked = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(p->view, (std::string(kOrigin) + "/index.html").c_str());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(const std::function<void()>& onStart) {
  Impl& p = *impl_;
  p.loop = g_main_loop_new(nullptr, FALSE);
  if (p.firstShowDue) {
    const auto after = static_cast<guint>(std::clamp<std::int64_t>(p.options.showBy.count(), 0, 60'000));
    p.firstShowTimer = g_timeout_add(
        after,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          self->firstShowTimer = 0;
          self->showFirst();
          return G_SOURCE_REMOVE;
        },
        &p);
  }
  if (onStart) onStart();
  if (p.window != nullptr) g_main_loop_run(p.loop);
  p.gtk.markEnded();
  if (p.firstShowTimer != 0) g_source_remove(p.firstShowTimer);
  p.firstShowTimer = 0;
  g_main_loop_unref(p.loop);
  p.loop = nullptr;
  return 0;
}

void GtkShell::Impl::showFirst() {
  if (!firstShowDue) return;
  firstShowDue = false;
  if (firstShowTimer != 0) g_source_remove(firstShowTimer);
  firstShowTimer = 0;
  if (window != nullptr) gtk_widget_show(GTK_WIDGET(window));
}

void GtkShell::Impl::watchFirstPaint() {
  if (firstPaintHandler != 0 || view == nullptr || loadAsked == std::chrono::steady_clock::time_point{}) return;
  // The first frame the view draws once its page has loaded: WebKit's own
  // account of the start, beside what the screen shows.
  firstPaintHandler = g_signal_connect_after(
      view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, Impl* self) -> gboolean {
        g_signal_handler_disconnect(widget, self->firstPaintHandler);
        self->firstPaintHandler = 0;
        const auto took = std::chrono::steady_clock::now() - self->loadAsked;
        self->loadAsked = {};
        self->options.log.info("sayfa ilk kez cizildi", "yuklemeden_ms",
                               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        return FALSE;
      }),
      this);
}

base::Result<std::string> GtkShell::Impl::windowCall(std::string_view name, const boost::json::array& args) {
  if (name == "startDrag" && args.size() == 2 && isNumber(args[0]) && isNumber(args[1])) {
    startDrag(args[0].to_number<double>(), args[1].to_number<double>());
    return "null";
  }
  if (!args.empty()) return base::fail("gecersiz pencere cagrisi");
  if (name == "isMaximised") return window != nullptr && gtk_window_is_maximized(window) ? "true" : "false";
  if (name == "minimise") {
    if (window != nullptr) gtk_window_iconify(window);
    return "null";
  }
  if (name == "toggleMaximise") {
    if (window != nullptr) toggleMaximised(window);
    return "null";
  }
  return base::fail("gecersiz pencere cagrisi");
}

void GtkShell::Impl::startDrag(double screenX, double screenY) {
  if (window == nullptr) return;
  // The press the page saw is the last one GTK delivered to the view; its
  // time lets the window manager accept the drag. Without one, the page's
  // coordinates still start it.
  if (press.seen)
    gtk_window_begin_move_drag(window, 1, static_cast<gint>(press.rootX), static_cast<gint>(press.rootY), press.time);
  else
    gtk_window_begin_move_drag(window, 1, static_cast<gint>(screenX), static_cast<gint>(screenY), GDK_CURRENT_TIME);
}

void GtkShell::emit(std::string_view event, std::optional<std::string> payloadJSON) {
  Impl* p = impl_.get();
  if (p->events.push({std::string(event), payloadJSON.value_or("")})) p->gtk.post([p] { p->drainEvents(); });
}

base::Result<void> GtkShell::initNotifications() { return {}; }

void GtkShell::show() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    p->firstShowDue = false;
    if (p->window == nullptr) return;
    gtk_widget_show(GTK_WIDGET(p->window));
    gtk_window_deiconify(p->window);
    gtk_window_present_with_time(p->window, raiseTime(p->window));
  });
}

void GtkShell::hide() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    p->firstShowDue = false;
    if (p->window != nullptr) gtk_widget_hide(GTK_WIDGET(p->window));
  });
}

void GtkShell::minimise() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    if (p->window != nullptr) gtk_window_iconify(p->window);
  });
}

void GtkShell::unminimise() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    if (p->window != nullptr) gtk_window_deiconify(p->window);
  });
}

void GtkShell::toggleMaximise() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    if (p->window != nullptr) toggleMaximised(p->window);
  });
}

bool GtkShell::isMaximised() {
  Impl* p = impl_.get();
  return p->gtk.call<bool>([p] { return p->window != nullptr && gtk_window_is_maximized(p->window); }).value_or(false);
}

void GtkShell::setSize(int width, int height) {
  Impl* p = impl_.get();
  p->gtk.post([p, width, height] {
    if (p->window == nullptr) return;
    p->requestedWidth = std::max(width, 1);
    p->requestedHeight = std::max(height, 1);
    gtk_window_resize(p->window, p->requestedWidth, p->requestedHeight);
  });
}

void GtkShell::setMinSize(int width, int height) {
  Impl* p = impl_.get();
  p->gtk.post([p, width, height] {
    if (p->window != nullptr) setMinimum(p->window, width, height);
  });
}

void GtkShell::centre() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    if (p->window == nullptr) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(p->window));
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A resize asked for just before may not have reached the window yet:
    // its size as requested is what the centre is for.
    int w = p->requestedWidth, h = p->requestedHeight;
    if (w <= 0 || h <= 0) gtk_window_get_size(p->window, &w, &h);
    gtk_window_move(p->window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}

void GtkShell::setAlwaysOnTop(bool on) {
  Impl* p = impl_.get();
  p->gtk.post([p, on] {
    if (p->window != nullptr) gtk_window_set_keep_above(p->window, on);
  });
}

void GtkShell::setTheme(std::string_view mode) {
  // Only what shows before the page paints (and behind it while resizing).
  const Rgba c = mode == "light" ? Rgba{248, 250, 252, 1} : Rgba{10, 10, 10, 1};
  Impl* p = impl_.get();
  p->gtk.post([p, c] {
    if (p->view == nullptr) return;
    const GdkRGBA bg = toGdk(c);
    webkit_web_view_set_background_color(p->view, &bg);
  });
}

base::Result<void> GtkShell::setClipboard(const std::string& text) {
  Impl* p = impl_.get();
  const bool done = p->gtk
                        .call<bool>([text] {
                          gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                                                 static_cast<gint>(text.size()));
                          return true;
                        })
                        .value_or(false);
  if (!done) return base::fail("pano yazilamadi");
  return {};
}

void GtkShell::openURL(const std::string& url) {
  Impl* p = impl_.get();
  p->gtk.post([p, url] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      p->options.log.warn("adres acilamadi", "hata", err != nullptr ? err->message : "");
      g_clear_error(&err);
    }
  });
}

base::Result<std::vector<desktop::ScreenInfo>> GtkShell::screens() {
  Impl* p = impl_.get();
  auto list = p->gtk.call<std::vector<desktop::ScreenInfo>>([p] {
    std::vector<desktop::ScreenInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkWindow* gw = p->window != nullptr ? gtk_widget_get_window(GTK_WIDGET(p->window)) : nullptr;
    GdkMonitor* current = gw != nullptr ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    // Not shown yet (the start hook asks before the page arrives): it will
    // show centred on the primary monitor, as GTK places a centred window.
    if (current == nullptr) current = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);  // application pixels: the logical size
      out.push_back({.width = g.width, .height = g.height, .current = m == current});
    }
    return out;
  });
  if (!list) return base::fail("ekranlar okunamadi");
  return std::move(*list);
}

void GtkShell::quit() {
  Impl* p = impl_.get();
  p->gtk.post([p] {
    if (p->loop != nullptr) g_main_loop_quit(p->loop);
  });
}

}  // namespace shell
