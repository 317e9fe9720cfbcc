// What later parts of the desktop fill in: the network pages and desktop
// updates. Each answers here what its full form answers when it finds nothing.
#include "desktop/app.hpp"
#include "desktop/catalogue.hpp"
#include "i18n/i18n.hpp"

namespace desktop {

// The service's public web site.
constexpr std::string_view kPublicSite = "https://quarno.io";

// Desktop updates: nothing is checked, downloaded or left behind yet.
void cleanupOldBinary() {}
void App::updateLoop(base::Context) {}

std::string App::GetVersion() { return std::string(kVersion); }

void App::OpenReleaseNotes() {
  const std::string_view lang = i18n::Current();
  std::string path = "/updates";
  if (lang == "en" || lang == "ja" || lang == "zh") path = "/" + std::string(lang) + "/updates";
  OpenBrowser(std::string(kPublicSite) + path + "?utm_source=desktop");
}

UpdateInfo App::CheckForUpdate() { return GetUpdateInfo(); }

UpdateInfo App::GetUpdateInfo() {
  std::lock_guard lock(mu_);
  UpdateInfo u = upd_;
  u.Current = std::string(kVersion);
  return u;
}

void App::CancelUpdate() {}

std::string App::InstallUpdate() { return tm("upd.latest"); }

InstallInfo App::GetInstallInfo() { return {}; }

NetTunActionResult App::RepairService() { return {.OK = false, .Message = "", .Error = tm("net.winOnly")}; }

std::string App::StartSetup() { return tm("net.winOnly"); }

}  // namespace desktop
