// The bound operations that read and change the settings. Each says what it
// keeps in memory when the save fails: the switches that restart or
// reconnect something put the old value back; the rest keep the new one.
#include "autostart/autostart.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "config/config.hpp"
#include "desktop/app.hpp"
#include "desktop/config_file.hpp"
#include "desktop/server_addr.hpp"
#include "i18n/i18n.hpp"

namespace desktop {

base::Result<void> App::persist() {
  std::lock_guard saveLock(saveMu_);
  return saveConfig(cfgCopy());
}

Config App::cfgCopy() {
  std::lock_guard lock(mu_);
  return cfg_;
}

Config App::GetConfig() {
  Config c = cfgCopy();
  c.Token.clear();
  c.TokenEnc.clear();
  return c;
}

std::string App::GetConfigNotice() {
  std::lock_guard lock(mu_);
  return cfgNotice_ ? cfgNotice_->Message() : "";
}

std::string App::SaveAdvanced(const std::string& server, const std::string& caPath) {
  auto addr = validateServerAddr(server);
  if (!addr) return addr.error().text();
  const std::string ca(base::trimSpace(caPath));
  if (auto ok = validateCAPath(ca); !ok) return ok.error().text();
  {
    std::lock_guard lock(mu_);
    cfg_.ServerAddr = *addr;
    cfg_.CACertPath = ca;
  }
  if (auto saved = persist(); !saved) return saveFailText(saved.error());
  return "";
}

std::string App::SaveConfig(Config rec) {
  rec.ServerAddr = std::string(base::trimSpace(rec.ServerAddr));
  rec.Token = std::string(base::trimSpace(rec.Token));
  rec.LocalURL = std::string(base::trimSpace(rec.LocalURL));
  if (rec.ServerAddr.empty() || rec.ServerAddr == "localhost:8443") rec.ServerAddr = config::DefaultServerAddr;
  {
    std::lock_guard lock(mu_);
    rec.Language = cfg_.Language;
    rec.EnableDeploy = cfg_.EnableDeploy;
    if (rec.Token.empty()) rec.Token = cfg_.Token;
    cfg_ = std::move(rec);
  }
  if (auto saved = persist(); !saved) return saved.error().text();
  return "";
}

bool App::GetAutoConnect() {
  std::lock_guard lock(mu_);
  return cfg_.AutoConnect;
}

std::string App::setSwitchOrRestore(bool Config::*field, bool on) {
  bool old = false;
  {
    std::lock_guard lock(mu_);
    old = cfg_.*field;
    cfg_.*field = on;
  }
  if (auto saved = persist(); !saved) {
    std::lock_guard lock(mu_);
    cfg_.*field = old;
    return saveFailText(saved.error());
  }
  return "";
}

std::string App::SetAutoConnect(bool on) { return setSwitchOrRestore(&Config::AutoConnect, on); }

bool App::GetAutostart() {
  if (!auto_) return false;
  auto on = auto_->Enabled();
  return on && *on;
}

std::string App::SetAutostart(bool on) {
  if (!auto_) return tm("app.noAutostart");
  if (auto ok = auto_->Set(on); !ok) {
    log_.warn("otomatik baslatma ayarlanamadi", "hata", ok.error());
    return ok.error().text();
  }
  return "";
}

LanguageInfo App::GetLanguage() {
  std::lock_guard lock(mu_);
  return {cfg_.Language, std::string(i18n::Current())};
}

std::string App::SetLanguage(const std::string& code) {
  const std::string_view trimmed = base::trimSpace(code);
  const std::string norm(i18n::Normalize(trimmed));
  if (!trimmed.empty() && norm.empty()) return tm("app.badLanguage", std::string(trimmed));
  {
    std::lock_guard lock(mu_);
    cfg_.Language = norm;
  }
  i18n::Set(i18n::Detect(norm));
  if (auto saved = persist(); !saved) return saveFailText(saved.error());
  return "";
}

bool App::GetNotifications() {
  std::lock_guard lock(mu_);
  return !cfg_.NotifyDisabled;
}

std::string App::SetNotifications(bool on) {
  {
    std::lock_guard lock(mu_);
    cfg_.NotifyDisabled = !on;
  }
  if (auto saved = persist(); !saved) return saveFailText(saved.error());
  return "";
}

std::string App::SetTheme(const std::string& mode) {
  if (mode != "" && mode != "light" && mode != "dark") return "gecersiz tema";
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = cfg_.Theme != mode;
    cfg_.Theme = mode;
  }
  if (auto s = shell_.lease()) s->setTheme(mode);
  if (!changed) return "";
  if (auto saved = persist(); !saved) return saveFailText(saved.error());
  return "";
}

std::string App::UpdateBehavior(bool noTerminal, bool noScreen, bool hideToTray) {
  bool switched = false;
  bool running = false;
  std::string target, token;
  bool secure = false;
  bool oldTerminal = false, oldScreen = false, oldTray = false;
  {
    std::lock_guard lock(mu_);
    switched = cfg_.NoTerminal != noTerminal || cfg_.NoScreen != noScreen;
    target = target_;
    secure = secure_;
    running = ag_ != nullptr;
    token = std::string(base::trimSpace(cfg_.Token));
    oldTerminal = cfg_.NoTerminal;
    oldScreen = cfg_.NoScreen;
    oldTray = cfg_.HideToTray;
    cfg_.NoTerminal = noTerminal;
    cfg_.NoScreen = noScreen;
    cfg_.HideToTray = hideToTray;
  }
  if (auto saved = persist(); !saved) {
    std::lock_guard lock(mu_);
    cfg_.NoTerminal = oldTerminal;
    cfg_.NoScreen = oldScreen;
    cfg_.HideToTray = oldTray;
    return saveFailText(saved.error());
  }
  // The new switches reach the agent only through a new one.
  if (switched && running && !token.empty()) spawn([this, target, secure] { connect(target, secure); });
  return "";
}

}  // namespace desktop
