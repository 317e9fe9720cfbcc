#include "gtk_thread.hpp"

#include <glib.h>

namespace shell {

void GtkThread::post(std::function<void()> fn) {
  if (ended_) return;
  // On the GTK thread the job may run at once, as a direct call would.
  if (onThread()) {
    fn();
    return;
  }
  // From any other thread it is always queued on the default context, even
  // when no loop runs yet (or any more): a thread that can take the context
  // must not run GTK work itself.
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
