// Another agent of the product on this computer: detection, the state the
// interface shows, the check before connecting, and the user's takeover.
#include <unistd.h>

#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"
#include "installed/service_detect.hpp"
#include "localctl/endpoint.hpp"

namespace desktop {

bool svcEqual(const ServiceState& a, const ServiceState& b) {
  auto ja = base::json::encode(a);
  auto jb = base::json::encode(b);
  return ja && jb && *ja == *jb;
}

std::vector<localctl::Endpoint> App::ctlCandidates() const {
  std::vector<localctl::Endpoint> out;
  if (!deps_.userCtlSocket.empty()) {
    out.push_back(localctl::Endpoint{deps_.userCtlSocket, false});
  } else if (auto user = localctl::UserEndpoint()) {
    out.push_back(std::move(*user));
  }
  out.push_back(systemCtl());
  return out;
}

localctl::Endpoint App::systemCtl() const {
  return localctl::Endpoint{deps_.systemCtlSocket.empty() ? localctl::ServiceSocketPath : deps_.systemCtlSocket, true};
}

int App::effectiveUid() const { return deps_.euid >= 0 ? deps_.euid : static_cast<int>(::geteuid()); }

ServiceState App::detectService() {
  if (deps_.detectService) return deps_.detectService();
  return detectAt(ctlCandidates(), t_.Ctl);
}

ServiceState App::svcSnapshot() {
  std::lock_guard lock(mu_);
  return svc_;
}

bool App::takeoverActive() {
  std::lock_guard lock(mu_);
  return takeover_;
}

void App::serviceLoopTick() {
  ServiceState found = detectService();
  bool same = false;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    if (!found.Found) takeover_ = false;
    found.Takeover = takeover_ && found.Found;
    same = svcEqual(svc_, found);
    gone = svc_.Found && !found.Found;
    svc_ = found;
  }
  if (same) return;
  emitRecord("service:state", found);
  if (gone) log_.info("servis/CLI ajani kapandi");
}

bool App::serviceBlocks() {
  if (takeoverActive()) return false;
  ServiceState found = detectService();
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
  return svcSnapshot();
}

std::string App::TakeOver() {
  if (installedMode()) return tm("svc.noTakeover");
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

}  // namespace desktop
