// Installed mode: a build that hands its link and permission switches to a
// privileged system service through an elevated helper. This platform has no
// such build and no elevation, so installedMode answers false and the paths
// that would start the helper end with "net.elevUnsupported". The structure
// is kept so that the callers' ordinary paths read as the installed ones do.
#include <openssl/rand.h>
#include <re2/re2.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/sprintf.hpp"
#include "base/strings.hpp"
#include "catalogue/catalogue.hpp"
#include "config/private_dir.hpp"
#include "config/secret_file.hpp"
#include "desktop/app.hpp"
#include "logging/log_dir.hpp"
#include "support/done_signal.hpp"

namespace desktop {

std::function<bool()> installedMode = [] { return false; };
std::function<base::Result<void>(const PermChanges&)> applySvcPerms = realApplySvcPerms;

namespace {

constexpr const char* kPermKeys[] = {"enable_terminal", "enable_screen", "enable_deploy"};

bool isPermKey(const std::string& key) {
  for (const char* k : kPermKeys)
    if (key == k) return true;
  return false;
}

}  // namespace

base::Result<std::string> handoffDir() {
  const std::string cache = userCacheDir();
  if (!cache.empty()) return config::EnsurePrivateDir(cache + "/quarno", ::geteuid());
  const char* tmp = std::getenv("TMPDIR");
  return config::PrivateTempDir("quarno-", tmp ? tmp : "", ::geteuid());
}

std::string validOperatorSID(std::string_view text) {
  static const RE2 pattern("^S-1-(?:5-21|12-1)(?:-[0-9]{1,10}){2,6}$");
  const std::string trimmed(base::trimSpace(text));
  return RE2::FullMatch(trimmed, pattern) ? trimmed : std::string();
}

base::Result<void> realApplySvcPerms(const PermChanges& changes) {
  if (changes.empty()) return base::fail("bos izin degisikligi");
  for (const auto& [key, on] : changes) {
    if (!isPermKey(key)) return base::fail("bilinmeyen izin anahtari: " + key);
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::errorf("calisan program bulunamadi: %s", ec.message()));
  auto dir = handoffDir();
  if (!dir) return base::fail(std::move(dir.error()));

  boost::json::object patch;
  for (const auto& [key, on] : changes) patch[key] = on;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = *dir + "/svc-perms-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".json";
  if (auto written = config::WriteSecretFile(path, boost::json::serialize(patch)); !written) {
    return base::fail(std::move(written.error()));
  }
  // The helper would run as: self --qn-svc-config "<path>" (and
  // --operator-sid with an identifier, which this platform never has). There
  // is no elevated execution here, so the file goes again at once.
  std::filesystem::remove(path, ec);
  return base::fail(tm("net.elevUnsupported"));
}

App::PermBaseline App::permBaseline() {
  if (installedMode()) {
    const ServiceState svc = svcSnapshot();
    if (svc.Found && svc.Service) return {svc.TerminalCap, svc.ScreenCap, svc.DeployOn, true};
  }
  std::lock_guard lock(mu_);
  return {!cfg_.NoTerminal, !cfg_.NoScreen, cfg_.EnableDeploy, false};
}

std::string App::setServicePerms(const PermChanges& changes) {
  const PermBaseline was = permBaseline();
  PermChanges differ;
  for (const auto& [key, on] : changes) {
    const bool now = key == "enable_terminal" ? was.terminal
                     : key == "enable_screen" ? was.screen
                     : key == "enable_deploy" ? was.deploy
                                              : !on;  // an unknown key always goes on, to be refused
    if (on != now) differ[key] = on;
  }
  if (differ.empty()) return "";
  if (auto applied = applySvcPerms(differ); !applied) {
    log_.warn("servis izni degistirilemedi", "hata", applied.error());
    return tm("perm.applyFail", applied.error().text());
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = differ.find("enable_terminal"); it != differ.end()) cfg_.NoTerminal = !it->second;
    if (auto it = differ.find("enable_screen"); it != differ.end()) cfg_.NoScreen = !it->second;
    if (auto it = differ.find("enable_deploy"); it != differ.end()) cfg_.EnableDeploy = it->second;
  }
  if (auto saved = persist(); !saved) log_.warn("izin yansimasi kaydedilemedi", "hata", saved.error());
  serviceLoopTick();
  return "";
}

base::Result<std::string> App::writeInstallTokenFile(const std::string& token) {
  auto dir = handoffDir();
  if (!dir) return base::fail(std::move(dir.error()));
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::fail("rastgele kaynak okunamadi");
  std::string name = "svc-token-";
  for (unsigned char b : raw) name += base::sprintf("%02x", static_cast<int>(b));
  const std::string path = *dir + "/" + name;
  if (auto written = config::WriteSecretFile(path, token); !written) {
    return base::fail(tm("net.tokenFileFail", written.error().text()));
  }
  // Removed when its time is up, or sooner when App goes: never left behind.
  const base::Context ctx = shellCtx_.ctx;
  const auto life = t_.TokenFileLife;
  spawn([ctx, life, path] {
    (void)sleepCtx(ctx, life);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  return path;
}

}  // namespace desktop
