// Downloads from the page (the request log's CSV export) are written to the
// downloads folder under a name that takes nothing over; no dialog asks.
#include "shell/folders.hpp"
#include "shell_impl.hpp"

namespace shell {
namespace {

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
                           const char* dest = webkit_download_get_destination(d);
                           self->options.log.info("indirme kaydedildi", "yol", dest != nullptr ? dest : "");
                         }),
                         self);
        g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* err, Impl* self) {
                           self->options.log.warn("indirme basarisiz", "hata", err != nullptr ? err->message : "");
                         }),
                         self);
      }),
      this);
}

}  // namespace shell
