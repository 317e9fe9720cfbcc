// The deployment switch, whether the running agent follows it, and the
// container engine probe.
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "desktop/app.hpp"

namespace desktop {

DeployState App::deployState() {
  std::lock_guard lock(mu_);
  DeployState d;
  d.Enabled = cfg_.EnableDeploy;
  d.Running = ag_ != nullptr;
  d.Secure = secure_;
  d.Service = svc_.Found && !takeover_;
  d.Sessions = status_.TerminalActive + status_.ScreenActive;
  d.Pending = d.Running && (cfg_.EnableDeploy && !secure_) != agDeploy_;
  return d;
}

DeployState App::GetDeployState(bool probe) {
  DeployState d = deployState();
  if (probe) {
    // Blocking, with its own limit: the call returns only after the probe.
    const DockerProbe p = deps_.probeDocker ? deps_.probeDocker(t_.DockerProbe) : probeDocker(t_.DockerProbe);
    d.Docker = p.state;
    d.Detail = p.detail;
  }
  return d;
}

std::string App::SetEnableDeploy(bool on) {
  if (std::string failed = setSwitchOrRestore(&Config::EnableDeploy, on); !failed.empty()) return failed;
  restartForDeploy();
  return "";
}

void App::restartForDeploy() {
  const DeployState d = deployState();
  std::string token, target;
  bool secure = false;
  {
    std::lock_guard lock(mu_);
    token = std::string(base::trimSpace(cfg_.Token));
    target = target_;
    secure = secure_;
  }
  // With remote sessions open the change waits (Pending) for the next connect.
  if (d.Pending && d.Sessions == 0 && !token.empty()) spawn([this, target, secure] { connect(target, secure); });
}

}  // namespace desktop
