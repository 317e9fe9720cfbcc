// Notifications through libnotify, which talks to the session bus's
// notification service. Calls are serialised: libnotify keeps process-wide
// state, and notifications are rare.
#include "notify/notify.hpp"

#include <libnotify/notify.h>

#include <deque>
#include <mutex>
#include <utility>

#include "base/sprintf.hpp"
#include "notify/markup.hpp"

namespace notify {
namespace {

constexpr const char* kAppName = "Quarno";
// Notifications kept for replacement by id; older ones are let go.
constexpr std::size_t kKept = 16;

std::mutex mu;
bool initialised = false;
std::deque<std::pair<std::string, NotifyNotification*>> kept;

// The service shows the body as markup when it says so; escaped, the text
// then reads as it was written. A service without markup shows it as it is.
bool serverReadsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* it = caps; it != nullptr; it = it->next) {
    if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

NotifyNotification* notificationFor(const std::string& id, const char* title, const char* body) {
  for (auto& [keptId, n] : kept) {
    if (keptId == id) {
      notify_notification_update(n, title, body, nullptr);
      return n;
    }
  }
  if (kept.size() >= kKept) {
    g_object_unref(kept.front().second);
    kept.pop_front();
  }
  NotifyNotification* n = notify_notification_new(title, body, nullptr);
  kept.emplace_back(id, n);
  return n;
}

// libnotify keeps its bus proxy for the process's life, and that proxy
// learns of a new owner of the service's name only through the main loop.
// A service that restarted while no loop ran looks gone: start over once.
bool serviceMoved(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

void restart() {
  for (auto& entry : kept) g_object_unref(entry.second);
  kept.clear();
  notify_uninit();
  initialised = false;
}

// One try; the error as the bus gave it.
GError* show(const std::string& id, const std::string& title, const std::string& body) {
  if (!initialised) {
    if (!notify_init(kAppName))
      return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "bildirim servisi baslatilamadi");
    initialised = true;
  }
  const std::string shownBody = serverReadsMarkup() ? escapeMarkup(body) : body;
  // The title is plain text for every service; the body is what the service shows.
  NotifyNotification* n = notificationFor(id, title.c_str(), shownBody.c_str());
  GError* error = nullptr;
  // A synchronous bus call: it returns with the service's answer or after the bus's reply time-out.
  if (notify_notification_show(n, &error)) return nullptr;
  return error != nullptr ? error : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "bilinmeyen hata");
}

}  // namespace

base::Result<void> send(const std::string& id, const std::string& title, const std::string& body) {
  std::lock_guard lock(mu);
  GError* error = show(id, title, body);
  if (error != nullptr && serviceMoved(error)) {
    g_error_free(error);
    restart();
    error = show(id, title, body);
  }
  if (error == nullptr) return {};
  const std::string text = error->message;
  g_error_free(error);
  return base::fail(base::sprintf("bildirim gosterilemedi: %s", text));
}

}  // namespace notify
