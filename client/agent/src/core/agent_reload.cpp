// A configuration reload: the file's permission switches, server address and
// token applied to the running agent.
#include "base/sprintf.hpp"
#include "core/agent_impl.hpp"

namespace agent {

base::Result<config::Config> Agent::Impl::loadReloadConfig() const {
  config::Loaded loaded;
  if (!opt.ConfigPath.empty()) {
    loaded = config::LoadFile(opt.ConfigPath);
  } else if (opt.IsService) {
    loaded = config::LoadFile(config::SystemPath());
  } else {
    loaded = config::Load();
  }
  if (loaded.err) return base::fail(base::errorf("ayar dosyasi okunamadi: %w", *loaded.err));
  return std::move(loaded.cfg);
}

base::Result<localctl::ReloadInfo> Agent::Impl::applyReload(const config::Config& file) {
  settingsState s;
  {
    std::lock_guard lock(mu);
    s = settings;
  }
  if (!s) return base::fail("ajan henuz hazir degil");

  localctl::ReloadInfo info;
  const auto caps = s.snapshot();
  const bool terminalChanged = caps.TerminalCap != file.EnableTerminal;
  const bool screenChanged = caps.ScreenCap != file.EnableScreen;
  if (terminalChanged || screenChanged) {
    (void)setCaps(file.EnableTerminal, file.EnableScreen);
    if (terminalChanged) info.Changed.emplace_back("terminal");
    if (screenChanged) info.Changed.emplace_back("screen");
  }
  // Deployment is set up when Run starts; the file can only ask for a restart.
  if (file.EnableDeploy != runsAppManager()) info.Changed.emplace_back("deploy_restart");
  {
    std::unique_lock lock(cfgMu);
    if (!opt.ServerExplicit && !file.ServerAddr.empty() && file.ServerAddr != opt.ServerAddr) {
      opt.ServerAddr = file.ServerAddr;
      info.Changed.emplace_back("server");
      info.Reconnecting = true;
    }
    if (!opt.TokenExplicit && !file.Token.empty() && file.Token != opt.Token) {
      opt.Token = file.Token;
      info.Changed.emplace_back("token");
      info.Reconnecting = true;
    }
  }
  // The next attempt dials the new address (whose first pick resets the node
  // book) or sends the new token.
  if (info.Reconnecting) onNetworkEvent();
  return info;
}

}  // namespace agent
