#pragma once
// Readers of the outputs of posture commands and of system files. Each takes
// whatever text the command printed (possibly cut, binary or with CR LF) and
// answers "yes", "no" or "unknown" (or a value, or empty); none fails.
//
// The phrase readers lower-case the whole text and look for their phrases
// anywhere in it, in the order of their tables: the first phrase found wins.
#include <string>
#include <string_view>

namespace agent::device {

inline constexpr std::string_view kYes = "yes";
inline constexpr std::string_view kNo = "no";
inline constexpr std::string_view kUnknown = "unknown";

// macOS: "fdesetup status", "socketfilterfw --getglobalstate", "sysadminctl -screenLock status".
std::string parseFdesetup(std::string_view out);
std::string parseSocketFilterFW(std::string_view out);
std::string parseSysadminctlScreenLock(std::string_view out);

// "1", "on", "yes", "true" -> yes; "0", "no", "off", "false" -> no; else unknown.
std::string parseBoolWord(std::string_view out);

// Linux: VERSION_ID of an os-release text without its quotes; empty without one.
std::string parseOSReleaseVersion(std::string_view text);
// Linux: the device of the last "/proc/mounts" line mounted on "/"; empty without one.
std::string parseRootDevice(std::string_view mounts);
// Linux: whether "nft list ruleset" or "iptables -S" shows any rule.
bool nftHasRules(std::string_view out);
bool iptablesHasRules(std::string_view out);

// Windows: the version and build of "ver" (both empty without a version).
struct windowsVer {
  std::string version;  // three parts
  std::string build;    // the whole match, three or four parts
};
windowsVer parseWindowsVer(std::string_view out);
std::string parseBitLockerStatus(std::string_view out);
std::string parseNetFirewallProfiles(std::string_view out);
std::string parseNetshFirewall(std::string_view out);
std::string parseRegScreenLock(std::string_view out);

}  // namespace agent::device
