// Posture collection on recorded outputs and fake system trees: every
// parser's table, the three branches through their hooks, and the Linux disk
// and firewall decisions. Nothing here looks at this machine's own facts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "device/posture_collect.hpp"
#include "device/posture_parsers.hpp"
#include "io_test_util.hpp"

namespace agent::device {
namespace {

namespace asio = boost::asio;

struct textCase {
  std::string in;
  std::string want;
};

void expectAll(std::string (*parse)(std::string_view), const std::vector<textCase>& cases, const char* name) {
  for (const auto& c : cases) EXPECT_EQ(parse(c.in), c.want) << name << ": " << testing::PrintToString(c.in);
}

TEST(PostureParsers, MacOSPhrases) {
  expectAll(parseFdesetup,
            {{"FileVault is On.\n", "yes"},
             {"FileVault is Off.", "no"},
             {"FILEVAULT IS OFF\nfilevault is on", "yes"},
             {"", "unknown"},
             {std::string("\xff\xfe\0binary", 9), "unknown"}},
            "fdesetup");
  expectAll(parseSocketFilterFW,
            {{"Firewall is enabled. (State = 1)", "yes"},
             {"Firewall is enabled. (State = 0)", "no"},
             {"state = 2", "yes"},
             {"Firewall is disabled.", "no"},
             {"something else", "unknown"}},
            "socketfilterfw");
  expectAll(parseSysadminctlScreenLock,
            {{"Error: no session\nscreenLock delay is 5 seconds", "yes"},
             {"screenLock is off", "no"},
             {"ScreenLock is disabled", "no"},
             {"", "unknown"}},
            "sysadminctl");
}

TEST(PostureParsers, LinuxTexts) {
  expectAll(parseBoolWord,
            {{"true\n", "yes"},
             {" ON ", "yes"},
             {"1", "yes"},
             {"false", "no"},
             {"0\r\n", "no"},
             {"Off", "no"},
             {"'true'", "unknown"},
             {"", "unknown"}},
            "bool word");
  expectAll(parseOSReleaseVersion,
            {{"NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12"},
             {"  VERSION_ID='22.04' \r\n", "22.04"},
             {"VERSION_ID=\"\"'x'\"\n", "x"},
             {"VERSION_ID=1\nVERSION_ID=2", "1"},
             {"ID=debian\n#VERSION_ID=3", ""},
             {"", ""}},
            "os-release");
  expectAll(parseRootDevice,
            {{"proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", "/dev/sda1"},
             {"rootfs / rootfs rw 0 0\n/dev/dm-0 / ext4 rw 0 0\n", "/dev/dm-0"},
             {"/dev/sda1 /boot ext4 rw\n/dev/sda2 /home ext4\n", ""},
             {"/\n  \n\t/dev/x\t/\r\n", "/dev/x"},
             {"", ""}},
            "mounts");
  const struct {
    std::string out;
    bool nft, ipt;
  } rules[] = {
      {"table inet filter {\n\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n}\n", false,
       false},
      {"table ip nat {\n chain post {\n  oifname \"eth0\" masquerade\n }\n}", true, false},
      {"-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n", false, false},
      {"-P INPUT DROP\n", false, true},
      {"-P INPUT REJECT\r\n", false, true},
      {"-A INPUT -j ACCEPT", false, true},
      {"ip daddr 10.0.0.1 drop", true, false},
      {"", false, false},
  };
  for (const auto& r : rules) {
    EXPECT_EQ(nftHasRules(r.out), r.nft) << r.out;
    EXPECT_EQ(iptablesHasRules(r.out), r.ipt) << r.out;
  }
}

TEST(PostureParsers, WindowsTexts) {
  const struct {
    std::string out, version, build;
  } vers[] = {
      {"\r\nMicrosoft Windows [Version 10.0.19045.3803]\r\n", "10.0.19045", "10.0.19045.3803"},
      {"Version 6.1.7601", "6.1.7601", "6.1.7601"},
      {"1.2 and 3.4.5.6.7", "3.4.5", "3.4.5.6"},
      {"no version", "", ""},
  };
  for (const auto& v : vers) {
    const auto got = parseWindowsVer(v.out);
    EXPECT_EQ(got.version, v.version) << v.out;
    EXPECT_EQ(got.build, v.build) << v.out;
  }
  expectAll(parseBitLockerStatus,
            {{"1\r\n", "yes"},
             {"0", "no"},
             {"2", "unknown"},
             {"  ", "unknown"},
             {"Protection Status: Protection On", "yes"},
             {"Protection Status:    Protection Off", "no"},
             {"12", "unknown"}},
            "bitlocker");
  expectAll(parseNetFirewallProfiles,
            {{"True\r\nTrue\r\nTrue\r\n", "yes"},
             {"1\n0\n1", "no"},
             {"False", "no"},
             {"", "unknown"},
             {"yes\nmaybe", "unknown"}},
            "profiles");
  expectAll(parseNetshFirewall,
            {{"Domain Profile Settings:\n----------------------\nState                                 ON\n", "yes"},
             {"State ON\nState OFF", "no"},
             {"Zustand EIN", "yes"},
             {"Durum KAPALI", "no"},
             {"Durum AÇIK", "yes"},
             {"Durum açık", "yes"},
             {"State: off", "unknown"},
             {"--- on", "unknown"},
             {"on", "unknown"},
             {"", "unknown"}},
            "netsh");
  expectAll(parseRegScreenLock,
            {{"HKEY_CURRENT_USER\\Control Panel\\Desktop\r\n    ScreenSaveActive    REG_SZ    1\r\n"
              "    ScreenSaverIsSecure    REG_SZ    1\r\n",
              "yes"},
             {"screensaveactive REG_SZ 1\nSCREENSAVERISSECURE REG_SZ 0", "unknown"},
             {"ScreenSaveActive REG_SZ 1\nScreenSaveActive REG_SZ 0\nScreenSaverIsSecure REG_SZ 1", "yes"},
             {"ScreenSaveActive 1\nScreenSaverIsSecure REG_SZ 1", "unknown"},
             {"", "unknown"}},
            "reg");
}

// A computer made of recorded answers.
struct fakeComputer {
  std::map<std::string, cmdOutput> commands;  // "name arg arg" -> output; missing: cannot start
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, std::string> links;
  std::vector<std::string> ran;

  postureEnv env(std::string goos, bool isService = false) {
    postureEnv e;
    e.goos = std::move(goos);
    e.version = "1.2.3";
    e.isService = isService;
    e.run = [this](base::Context, std::string name, std::vector<std::string> args) {
      for (const auto& a : args) name += " " + a;
      ran.push_back(name);
      auto it = commands.find(name);
      cmdOutput out = it != commands.end() ? it->second : cmdOutput{"", base::Error("not found")};
      return ready(std::move(out));
    };
    e.readFile = [this](const std::string& p) -> base::Result<std::string> {
      if (auto it = files.find(p); it != files.end()) return it->second;
      return base::fail("no such file");
    };
    e.readDir = [this](const std::string& p) -> base::Result<std::vector<std::string>> {
      if (auto it = dirs.find(p); it != dirs.end()) return it->second;
      return base::fail("no such folder");
    };
    e.evalLinks = [this](const std::string& p) -> base::Result<std::string> {
      if (auto it = links.find(p); it != links.end()) return it->second;
      return p;
    };
    return e;
  }
  static asio::awaitable<cmdOutput> ready(cmdOutput out) { co_return out; }
};

cmdOutput ok(std::string text) { return {std::move(text), std::nullopt}; }
cmdOutput failed(std::string text) { return {std::move(text), base::Error("exit status 1")}; }

protocol::PostureReport collect(const postureEnv& env) {
  asio::io_context io;
  return iotest::runToEnd(io, collectPosture(base::Context::background(), env));
}

TEST(PostureLinux, ReportsFromTheFakeTree) {
  fakeComputer pc;
  pc.files = {{"/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"},
              {"/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"},
              {"/proc/mounts", "sysfs /sys sysfs rw 0 0\n/dev/mapper/root / ext4 rw 0 0\n"},
              {"/sys/block/dm-1/dm/uuid", "LVM-abc\n"},
              {"/sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-root\n"}};
  pc.links = {{"/dev/mapper/root", "/dev/dm-1"}};
  pc.dirs = {{"/sys/block/dm-1", {"dm", "slaves"}},
             {"/sys/block/dm-1/slaves", {"dm-0"}},
             {"/sys/block/dm-0", {"dm", "slaves"}},
             {"/sys/block/dm-0/slaves", {"sda3"}}};
  pc.commands = {{"systemctl is-active firewalld", failed("inactive\n")},
                 {"systemctl is-active ufw", ok("active\n")},
                 {"gsettings get org.gnome.desktop.screensaver lock-enabled", ok("true\n")}};
  const auto r = collect(pc.env("linux"));
  EXPECT_EQ(r.Type, "posture_report");
  EXPECT_EQ(r.OSName, "linux");
  EXPECT_EQ(r.OSVersion, "12");
  EXPECT_EQ(r.OSBuild, "6.1.0-18-amd64");
  EXPECT_EQ(r.DiskEncrypted, "yes");
  EXPECT_EQ(r.FirewallOn, "yes");
  EXPECT_EQ(r.ScreenLock, "yes");
  EXPECT_EQ(r.ClientVersion, "1.2.3");
  EXPECT_FALSE(r.Attest);
  // Any platform name that is not macOS or Windows takes this branch.
  EXPECT_EQ(collect(pc.env("freebsd")).OSName, "linux");
}

TEST(PostureLinux, DiskChains) {
  auto chain = [](int depth) {
    fakeComputer pc;
    pc.files["/proc/mounts"] = "/dev/d0 / ext4 rw 0 0\n";
    for (int i = 0; i < depth; ++i) {
      const std::string dir = "/sys/block/d" + std::to_string(i);
      pc.dirs[dir] = {"slaves"};
      pc.dirs[dir + "/slaves"] = {"d" + std::to_string(i + 1)};
    }
    const std::string last = "/sys/block/d" + std::to_string(depth);
    pc.dirs[last] = {"dm"};
    pc.files[last + "/dm/uuid"] = "CRYPT-x";
    return pc;
  };
  {
    auto pc = chain(6);
    EXPECT_EQ(linuxDisk(pc.env("linux")), "yes") << "six levels below the root device";
  }
  {
    auto pc = chain(7);
    EXPECT_EQ(linuxDisk(pc.env("linux")), "unknown") << "seven levels";
  }
  const struct {
    const char* name;
    std::string mounts;
    std::map<std::string, std::vector<std::string>> dirs;
    std::string want;
  } cases[] = {
      {"no mounts file", "", {}, "unknown"},
      {"no root line", "/dev/sda1 /boot ext4 rw 0 0\n", {}, "unknown"},
      {"not a device", "rootfs / rootfs rw 0 0\n", {}, "unknown"},
      {"only the prefix", "/dev/ / ext4 rw 0 0\n", {}, "unknown"},
      {"short", "/dev / ext4\n", {}, "unknown"},
      {"plain disk in class/block", "/dev/sda2 / ext4 rw 0 0\n", {{"/sys/class/block/sda2", {"partition"}}}, "no"},
      {"block folder missing", "/dev/sda2 / ext4 rw 0 0\n", {}, "unknown"},
      {"a loop of slaves",
       "/dev/dm-0 / ext4\n",
       {{"/sys/block/dm-0", {"slaves"}}, {"/sys/block/dm-0/slaves", {"dm-0"}}},
       "unknown"},
      {"an unreadable slave beside a plain one",
       "/dev/dm-0 / ext4\n",
       {{"/sys/block/dm-0", {"slaves"}}, {"/sys/block/dm-0/slaves", {"a", "b"}}, {"/sys/block/b", {}}},
       "unknown"},
  };
  for (const auto& c : cases) {
    fakeComputer pc;
    if (!c.mounts.empty()) pc.files["/proc/mounts"] = c.mounts;
    pc.dirs = c.dirs;
    EXPECT_EQ(linuxDisk(pc.env("linux")), c.want) << c.name;
  }
}

TEST(PostureLinux, FirewallDecisions) {
  const std::string nftRules = "table ip filter {\n chain input {\n  tcp dport 22 accept\n }\n}\n";
  const struct {
    const char* name;
    std::map<std::string, cmdOutput> commands;
    std::string want;
  } cases[] = {
      {"firewalld active", {{"systemctl is-active firewalld", ok("active\n")}}, "yes"},
      {"ufw answers active but fails", {{"systemctl is-active ufw", failed("active")}}, "unknown"},
      {"nft with rules", {{"nft list ruleset", ok(nftRules)}}, "yes"},
      {"nft empty, iptables cannot run", {{"nft list ruleset", ok("")}}, "no"},
      {"neither runs", {}, "unknown"},
      {"nft fails, iptables has rules", {{"iptables -S", ok("-P INPUT ACCEPT\n-A INPUT -j DROP\n")}}, "yes"},
      {"iptables only policies",
       {{"nft list ruleset", failed(nftRules)}, {"iptables -S", ok("-P INPUT ACCEPT\n")}},
       "no"},
  };
  for (const auto& c : cases) {
    fakeComputer pc;
    pc.commands = c.commands;
    asio::io_context io;
    EXPECT_EQ(iotest::runToEnd(io, linuxFirewall(base::Context::background(), pc.env("linux"))), c.want) << c.name;
  }
}

TEST(PostureMacOS, CommandsAndWhenTheirOutputCounts) {
  fakeComputer pc;
  pc.commands = {{"sw_vers -productVersion", failed("14.5\n")},
                 {"sw_vers -buildVersion", ok("23F79\r\n")},
                 {"fdesetup status", ok("FileVault is On.\n")},
                 {"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate", failed("")},
                 {"sysadminctl -screenLock status", failed("screenLock delay is immediate")}};
  const auto r = collect(pc.env("darwin"));
  EXPECT_EQ(r.OSName, "macos");
  EXPECT_EQ(r.OSVersion, "") << "a failed sw_vers leaves the version empty";
  EXPECT_EQ(r.OSBuild, "23F79");
  EXPECT_EQ(r.DiskEncrypted, "yes");
  EXPECT_EQ(r.FirewallOn, "unknown");
  EXPECT_EQ(r.ScreenLock, "yes");
  EXPECT_EQ(pc.ran, (std::vector<std::string>{"sw_vers -productVersion", "sw_vers -buildVersion", "fdesetup status",
                                              "/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
                                              "sysadminctl -screenLock status"}));
}

TEST(PostureWindows, QueriesAndTheirFallbacks) {
  const std::string bitlocker =
      "powershell.exe -NoProfile -NonInteractive -Command (Get-CimInstance -Namespace "
      "root/CIMV2/Security/MicrosoftVolumeEncryption -ClassName Win32_EncryptableVolume -Filter "
      "\"DriveLetter='C:'\").ProtectionStatus";
  const std::string profiles =
      "powershell.exe -NoProfile -NonInteractive -Command Get-NetFirewallProfile -All | ForEach-Object { $_.Enabled }";
  const std::string reg = "reg query HKCU\\Control Panel\\Desktop";
  const std::string secure = "ScreenSaveActive REG_SZ 1\nScreenSaverIsSecure REG_SZ 1\n";
  {
    fakeComputer pc;
    pc.commands = {{"cmd /c ver", failed("Microsoft Windows [Version 10.0.22631.3296]")},
                   {bitlocker, ok("2\r\n")},
                   {"manage-bde -status C:", ok("    Protection Status:    Protection On\n")},
                   {profiles, ok("True\nTrue\nTrue\n")},
                   {reg, ok(secure)}};
    const auto r = collect(pc.env("windows"));
    EXPECT_EQ(r.OSName, "windows");
    EXPECT_EQ(r.OSVersion, "10.0.22631");
    EXPECT_EQ(r.OSBuild, "10.0.22631.3296");
    EXPECT_EQ(r.DiskEncrypted, "yes") << "an unknown first answer asks manage-bde";
    EXPECT_EQ(r.FirewallOn, "yes");
    EXPECT_EQ(r.ScreenLock, "yes");
    EXPECT_EQ(std::count(pc.ran.begin(), pc.ran.end(), "netsh advfirewall show allprofiles state"), 0);
  }
  {
    fakeComputer pc;
    pc.commands = {{bitlocker, ok("0")},
                   {profiles, failed("1")},
                   {"netsh advfirewall show allprofiles state", ok("State ON\nState OFF\n")},
                   {reg, ok(secure)}};
    const auto r = collect(pc.env("windows", true));
    EXPECT_EQ(r.OSVersion, "");
    EXPECT_EQ(r.OSBuild, "");
    EXPECT_EQ(r.DiskEncrypted, "no");
    EXPECT_EQ(r.FirewallOn, "no");
    EXPECT_EQ(r.ScreenLock, "unknown") << "a service does not ask";
    EXPECT_TRUE(r.IsService);
    EXPECT_EQ(std::count(pc.ran.begin(), pc.ran.end(), reg), 0);
    EXPECT_EQ(std::count(pc.ran.begin(), pc.ran.end(), "manage-bde -status C:"), 0);
  }
  {
    fakeComputer pc;
    pc.commands = {{"manage-bde -status C:", failed("Protection On")}};
    const auto r = collect(pc.env("windows"));
    EXPECT_EQ(r.DiskEncrypted, "unknown") << "a failed manage-bde cannot tell";
    EXPECT_EQ(r.FirewallOn, "unknown");
  }
}

}  // namespace
}  // namespace agent::device
