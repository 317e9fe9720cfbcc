// Operations that only a Windows installation has: this platform answers
// what such an installation answers when there is nothing to repair or set up.
#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"

namespace desktop {

InstallInfo App::GetInstallInfo() { return {}; }

NetTunActionResult App::RepairService() { return {.OK = false, .Message = "", .Error = tm("net.winOnly")}; }

std::string App::StartSetup() { return tm("net.winOnly"); }

}  // namespace desktop
