#include "device/posture_collect.hpp"

#include "base/strings.hpp"
#include "device/posture_parsers.hpp"

namespace agent::device {

namespace asio = boost::asio;

namespace {

// The commands, each as its words. Kept as named objects: g++ 12 mishandles
// temporaries that live across a co_await in the same expression.
using words = std::vector<std::string>;
const words kSwVersProduct{"sw_vers", "-productVersion"};
const words kSwVersBuild{"sw_vers", "-buildVersion"};
const words kFdesetup{"fdesetup", "status"};
const words kSocketFilterFW{"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"};
const words kSysadminctl{"sysadminctl", "-screenLock", "status"};
const words kVer{"cmd", "/c", "ver"};
const words kBitLocker{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                       "(Get-CimInstance -Namespace root/CIMV2/Security/MicrosoftVolumeEncryption -ClassName "
                       "Win32_EncryptableVolume -Filter \"DriveLetter='C:'\").ProtectionStatus"};
const words kManageBde{"manage-bde", "-status", "C:"};
const words kFirewallProfiles{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                              "Get-NetFirewallProfile -All | ForEach-Object { $_.Enabled }"};
const words kNetsh{"netsh", "advfirewall", "show", "allprofiles", "state"};
const words kRegDesktop{"reg", "query", "HKCU\\Control Panel\\Desktop"};
const words kGsettingsLock{"gsettings", "get", "org.gnome.desktop.screensaver", "lock-enabled"};
const words kNftRuleset{"nft", "list", "ruleset"};
const words kIptables{"iptables", "-S"};

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// Go's filepath.Base for the absolute paths used here.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

asio::awaitable<cmdOutput> run(base::Context ctx, const postureEnv& env, const words& command) {
  std::string name = command.front();
  words args(command.begin() + 1, command.end());
  const cmdOutput out = co_await env.run(std::move(ctx), std::move(name), std::move(args));
  co_return out;
}

protocol::PostureReport templateReport(const postureEnv& env) {
  protocol::PostureReport r;
  r.Type = std::string(protocol::TypePostureReport);
  r.DiskEncrypted = r.FirewallOn = r.ScreenLock = std::string(kUnknown);
  r.ClientVersion = env.version;
  r.IsService = env.isService;
  return r;
}

// A fact from a command whose output counts also when it failed.
asio::awaitable<void> factFromOutput(base::Context ctx, const postureEnv& env, std::string& field, const words& command,
                                     std::string (*parse)(std::string_view)) {
  const cmdOutput out = co_await run(std::move(ctx), env, command);
  if (out.succeeded() || out.hasOutput()) field = parse(out.text);
}

asio::awaitable<void> collectMacOS(base::Context ctx, const postureEnv& env, protocol::PostureReport& r) {
  r.OSName = "macos";
  const cmdOutput version = co_await run(ctx, env, kSwVersProduct);
  if (version.succeeded()) r.OSVersion = trimmed(version.text);
  const cmdOutput build = co_await run(ctx, env, kSwVersBuild);
  if (build.succeeded()) r.OSBuild = trimmed(build.text);
  co_await factFromOutput(ctx, env, r.DiskEncrypted, kFdesetup, parseFdesetup);
  co_await factFromOutput(ctx, env, r.FirewallOn, kSocketFilterFW, parseSocketFilterFW);
  co_await factFromOutput(ctx, env, r.ScreenLock, kSysadminctl, parseSysadminctlScreenLock);
}

asio::awaitable<void> collectWindows(base::Context ctx, const postureEnv& env, protocol::PostureReport& r) {
  r.OSName = "windows";
  const windowsVer ver = co_await windowsVersion(ctx, env);
  r.OSVersion = ver.version;
  r.OSBuild = ver.build;
  const std::string disk = co_await windowsDisk(ctx, env);
  r.DiskEncrypted = disk;
  const std::string firewall = co_await windowsFirewall(ctx, env);
  r.FirewallOn = firewall;
  const std::string lock = co_await windowsScreenLock(ctx, env);
  r.ScreenLock = lock;
}

asio::awaitable<void> collectLinux(base::Context ctx, const postureEnv& env, protocol::PostureReport& r) {
  r.OSName = "linux";
  if (auto text = env.readFile("/etc/os-release")) r.OSVersion = parseOSReleaseVersion(*text);
  if (auto text = env.readFile("/proc/sys/kernel/osrelease")) r.OSBuild = trimmed(*text);
  r.DiskEncrypted = linuxDisk(env);
  const std::string firewall = co_await linuxFirewall(ctx, env);
  r.FirewallOn = firewall;
  const cmdOutput lock = co_await run(ctx, env, kGsettingsLock);
  if (lock.succeeded()) r.ScreenLock = parseBoolWord(lock.text);
}

// The answer of the first query when it ran and could tell; else of the
// second, whose failure cannot tell.
asio::awaitable<std::string> firstThenFallback(base::Context ctx, const postureEnv& env, const words& first,
                                               std::string (*parseFirst)(std::string_view), const words& second,
                                               std::string (*parseSecond)(std::string_view)) {
  const cmdOutput a = co_await run(ctx, env, first);
  if (a.succeeded()) {
    std::string answer = parseFirst(a.text);
    if (answer != kUnknown) co_return answer;
  }
  const cmdOutput b = co_await run(ctx, env, second);
  co_return b.succeeded() ? parseSecond(b.text) : std::string(kUnknown);
}

}  // namespace

asio::awaitable<protocol::PostureReport> collectPosture(base::Context ctx, const postureEnv& env) {
  protocol::PostureReport r = templateReport(env);
  if (env.goos == "darwin")
    co_await collectMacOS(ctx, env, r);
  else if (env.goos == "windows")
    co_await collectWindows(ctx, env, r);
  else
    co_await collectLinux(ctx, env, r);
  co_return r;
}

std::string linuxDisk(const postureEnv& env) {
  auto mounts = env.readFile("/proc/mounts");
  if (!mounts) return std::string(kUnknown);
  const std::string dev = parseRootDevice(*mounts);
  if (dev.size() <= 4 || !dev.starts_with("/dev/")) return std::string(kUnknown);
  auto resolved = env.evalLinks(dev);
  switch (cryptChain(env, lastElement(resolved ? *resolved : dev), 0)) {
    case 1:
      return std::string(kYes);
    case 0:
      return std::string(kNo);
    default:
      return std::string(kUnknown);
  }
}

int cryptChain(const postureEnv& env, const std::string& name, int depth) {
  if (depth > 6) return -1;
  std::string folder = "/sys/block/" + name;
  if (!env.readDir(folder)) {
    folder = "/sys/class/block/" + name;
    if (!env.readDir(folder)) return -1;
  }
  if (auto uuid = env.readFile(folder + "/dm/uuid"); uuid && base::trimSpace(*uuid).starts_with("CRYPT-")) return 1;
  auto slaves = env.readDir(folder + "/slaves");
  if (!slaves) return 0;
  bool unknown = false;
  for (const auto& entry : *slaves) {
    const int r = cryptChain(env, entry, depth + 1);
    if (r == 1) return 1;
    if (r < 0) unknown = true;
  }
  return unknown ? -1 : 0;
}

asio::awaitable<std::string> linuxFirewall(base::Context ctx, const postureEnv& env) {
  static const words kUnits[] = {{"systemctl", "is-active", "firewalld"}, {"systemctl", "is-active", "ufw"}};
  for (const auto& unit : kUnits) {
    const cmdOutput active = co_await run(ctx, env, unit);
    if (active.succeeded() && base::trimSpace(active.text) == "active") co_return std::string(kYes);
  }
  const cmdOutput nft = co_await run(ctx, env, kNftRuleset);
  if (nft.succeeded() && nftHasRules(nft.text)) co_return std::string(kYes);
  const cmdOutput ipt = co_await run(ctx, env, kIptables);
  if (!ipt.succeeded()) co_return std::string(nft.succeeded() ? kNo : kUnknown);
  co_return std::string(iptablesHasRules(ipt.text) ? kYes : kNo);
}

asio::awaitable<windowsVer> windowsVersion(base::Context ctx, const postureEnv& env) {
  const cmdOutput out = co_await run(ctx, env, kVer);
  if (out.succeeded() || out.hasOutput()) co_return parseWindowsVer(out.text);
  co_return windowsVer{};
}

asio::awaitable<std::string> windowsDisk(base::Context ctx, const postureEnv& env) {
  const std::string answer =
      co_await firstThenFallback(ctx, env, kBitLocker, parseBitLockerStatus, kManageBde, parseBitLockerStatus);
  co_return answer;
}

asio::awaitable<std::string> windowsFirewall(base::Context ctx, const postureEnv& env) {
  const std::string answer =
      co_await firstThenFallback(ctx, env, kFirewallProfiles, parseNetFirewallProfiles, kNetsh, parseNetshFirewall);
  co_return answer;
}

asio::awaitable<std::string> windowsScreenLock(base::Context ctx, const postureEnv& env) {
  // A service runs outside any user's session: its own screen-saver settings say nothing.
  if (env.isService) co_return std::string(kUnknown);
  std::string answer(kUnknown);
  co_await factFromOutput(ctx, env, answer, kRegDesktop, parseRegScreenLock);
  co_return answer;
}

}  // namespace agent::device
