// Downloads from the page (the request log's CSV export) are written to the
// downloads folder under a name that takes nothing over; no dialog asks, and
// the page is told the file's path ("download:saved") or the failure
// ("download:failed").
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "shell/folders.hpp"
#include "shell_impl.hpp"

namespace shell {
namespace {

namespace json = boost::json;

constexpr const char* kFailedMark = "quarno-failed";

// The page shows where the file went (or why it did not get there); the
// user has no other sign of a download that no dialog asked about.
void tellPage(Impl* self, const char* event, const char* key, const std::string& value) {
  if (!self->events.push({event, json::serialize(json::object{{key, value}})})) return;
  self->drainEvents();
}

gboolean decideDestination(WebKitDownload* download, gchar* suggested, Impl* self) {
  const std::filesystem::path dir = self->options.downloadDir.empty() ? downloadFolder() : self->options.downloadDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path target = freeFileName(dir, suggested != nullptr ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

}  // namespace

void GtkShell::Impl::connectDownloads() {
  g_signal_connect(
      context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, Impl* self) {
        g_signal_connect(d, "decide-destination", G_CALLBACK(decideDestination), self);
        g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, Impl* self) {
                           // WebKit sends "finished" after "failed" too.
                           if (g_object_get_data(G_OBJECT(d), kFailedMark) != nullptr) return;
                           const char* uri = webkit_download_get_destination(d);
                           gchar* path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
                           const std::string where = path != nullptr ? path : (uri != nullptr ? uri : "");
                           g_free(path);
                           self->options.log.info("indirme kaydedildi", "yol", where);
                           tellPage(self, "download:saved", "path", where);
                         }),
                         self);
        g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* err, Impl* self) {
                           g_object_set_data(G_OBJECT(d), kFailedMark, GINT_TO_POINTER(1));
                           const std::string why = err != nullptr ? err->message : "";
                           self->options.log.warn("indirme basarisiz", "hata", why);
                           tellPage(self, "download:failed", "error", why);
                         }),
                         self);
      }),
      this);
}

}  // namespace shell
