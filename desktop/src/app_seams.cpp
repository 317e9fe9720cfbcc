// What later parts of the desktop fill in: detection of another agent on
// this computer, the network pages and desktop updates. Each answers here
// what its full form answers when it finds nothing.
#include "desktop/app.hpp"
#include "desktop/catalogue.hpp"
#include "i18n/i18n.hpp"

namespace desktop {

// The service's public web site.
constexpr std::string_view kPublicSite = "https://quarno.io";

void App::serviceLoopTick() {
  ServiceState found = deps_.detectService ? deps_.detectService() : ServiceState{};
  bool changed = false;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    if (!found.Found) takeover_ = false;
    found.Takeover = takeover_ && found.Found;
    gone = svc_.Found && !found.Found;
    changed = !(svc_ == found);
    svc_ = found;
  }
  if (gone) log_.info("servis/CLI ajani kapandi");
  if (changed) emitRecord("service:state", found);
}

bool App::serviceBlocks() {
  {
    std::lock_guard lock(mu_);
    if (takeover_) return false;
  }
  ServiceState found = deps_.detectService ? deps_.detectService() : ServiceState{};
  found.Takeover = false;
  {
    std::lock_guard lock(mu_);
    svc_ = found;
  }
  emitRecord("service:state", found);
  return found.Found;
}

ServiceState App::GetServiceState() {
  serviceLoopTick();
  std::lock_guard lock(mu_);
  return svc_;
}

std::string App::TakeOver() {
  {
    std::lock_guard lock(mu_);
    takeover_ = true;
  }
  serviceLoopTick();
  return connect("", false);
}

void App::ReleaseTakeover() {
  {
    std::lock_guard lock(mu_);
    takeover_ = false;
  }
  serviceLoopTick();
}

// Without a service, the full network layer is the desktop's own agent's,
// and that needs root: the page shows what to do.
NetTunView App::tunGuidance(std::string_view op) {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = ag_ != nullptr;
  }
  NetTunView v;
  v.OK = true;
  v.NeedElevation = true;
  if (running) {
    if (op != "net_status") v.Error = tm("net.needAdmin");
    v.Hint = tm("net.joinHint");
  } else {
    v.Error = tm("net.connectFirst");
  }
  return v;
}

NetTunView App::NetTunStatus() { return tunGuidance("net_status"); }
NetTunView App::NetTunUp() { return tunGuidance("net_up"); }
NetTunView App::NetTunDown() { return tunGuidance("net_down"); }

NetTunActionResult App::NetTunInstallService() {
  return {.OK = false, .Message = tm("net.hintInstallNix"), .Error = tm("net.installNotWin")};
}

NetTunActionResult App::NetTunRelaunchElevated() { return {.OK = false, .Message = "", .Error = tm("net.winOnly")}; }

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
