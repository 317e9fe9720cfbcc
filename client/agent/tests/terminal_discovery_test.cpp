// Shell discovery through its platform hooks: the user database, the shells
// file, the login shell and the list with its default, on a described computer.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "terminal/discovery.hpp"

namespace agent::terminal {
namespace {

// A computer described in place of this one.
struct fakeComputer {
  std::string goos = "linux";
  int uid = 501;
  std::string userName = "ayse";
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> onPath;  // name -> path found by the PATH search
  std::map<std::string, std::string> files;   // path -> content
  std::set<std::string> existing;             // paths that exist and are not folders

  discoverDeps deps() const {
    discoverDeps d;
    d.goos = goos;
    d.uid = uid;
    d.userName = userName;
    d.getenv = [this](const std::string& n) {
      auto it = env.find(n);
      return it == env.end() ? std::string() : it->second;
    };
    d.lookPath = [this](const std::string& n) -> base::Result<std::string> {
      auto it = onPath.find(n);
      if (it == onPath.end()) return base::fail("not found");
      return it->second;
    };
    d.readFile = [this](const std::string& p) -> base::Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return base::fail("open " + p + ": no such file or directory");
      return it->second;
    };
    d.exists = [this](const std::string& p) { return existing.contains(p); };
    return d;
  }
};

std::string describe(const shellSet& s) {
  std::string out;
  for (const auto& e : s.List) out += e.ID + "|" + e.Name + "|" + e.Path + " ";
  return out + "default=" + s.Default;
}

TEST(TerminalDiscovery, ParsePasswdPrefersTheUIDThenTheNameAndSkipsBadLines) {
  const std::string db =
      "# users\n"
      "\n"
      "ayse:x:600:600::/home/ayse-by-name:/bin/bash\n"
      "short:x:501:501\n"
      "baduid:x:5x1:501::/home/bad:/bin/sh\n"
      "  mehmet:x:501:501:Mehmet:/home/mehmet:/usr/bin/zsh  \n"
      "ayse:x:700:700::/home/ayse-later:/bin/sh\n";
  const struct {
    std::string name;
    int uid;
    std::string userName;
    std::optional<std::string> home;
  } cases[] = {
      {"uid match after a name match", 501, "ayse", "/home/mehmet"},
      {"name match when no uid matches", 999, "ayse", "/home/ayse-by-name"},
      {"neither", 999, "nobody", std::nullopt},
      {"empty user name matches no empty name", 999, "", std::nullopt},
      {"malformed uid is no match", 5, "baduid", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = parsePasswd(db, c.uid, c.userName);
    ASSERT_EQ(e.has_value(), c.home.has_value());
    if (e) {
      EXPECT_EQ(e->Home, *c.home);
    }
  }
  const auto e = parsePasswd(db, 501, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "mehmet");
  EXPECT_EQ(e->UID, 501);
  EXPECT_EQ(e->Shell, "/usr/bin/zsh");
}

TEST(TerminalDiscovery, ParseEtcShellsKeepsAbsolutePathsInOrder) {
  EXPECT_EQ(parseEtcShells("# /etc/shells\n/bin/sh\n\n  /usr/bin/zsh \nbash\r\n/bin/bash\r\n"),
            (std::vector<std::string>{"/bin/sh", "/usr/bin/zsh", "/bin/bash"}));
  EXPECT_TRUE(parseEtcShells("").empty());
}

TEST(TerminalDiscovery, LoginShellIgnoresRefusingAndMissingShells) {
  const struct {
    std::string name;
    std::string goos;
    std::string passwdShell;  // "" = no passwd entry for the user
    std::string envShell;
    std::string want;
  } cases[] = {
      {"from the user database", "linux", "/usr/bin/zsh", "/bin/sh", "/usr/bin/zsh"},
      {"SHELL when the entry names none", "linux", "", "/bin/bash", "/bin/bash"},
      {"false", "linux", "/usr/bin/false", "", ""},
      {"nologin", "linux", "/usr/sbin/nologin", "/bin/bash", ""},
      {"git-shell", "linux", "/usr/bin/git-shell", "", ""},
      {"missing file", "linux", "/opt/none/ksh", "", ""},
      {"a Mac without entry or SHELL", "darwin", "", "", "/bin/zsh"},
      {"elsewhere without entry or SHELL", "linux", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeComputer pc;
    pc.goos = c.goos;
    pc.existing = {"/usr/bin/zsh",   "/bin/bash",         "/bin/sh",           "/bin/zsh",
                   "/usr/bin/false", "/usr/sbin/nologin", "/usr/bin/git-shell"};
    pc.files["/etc/passwd"] = "ayse:x:501:20::/Users/ayse:" + c.passwdShell + "\n";
    if (!c.envShell.empty()) pc.env["SHELL"] = c.envShell;
    const auto got = loginShellOf(pc.deps());
    EXPECT_EQ(got.shell, c.want);
    ASSERT_TRUE(got.entry);
    EXPECT_EQ(got.entry->Home, "/Users/ayse");
  }
  fakeComputer pc;  // no readable user database
  pc.goos = "darwin";
  pc.existing = {"/bin/zsh"};
  const auto got = loginShellOf(pc.deps());
  EXPECT_FALSE(got.entry);
  EXPECT_EQ(got.shell, "/bin/zsh");
}

TEST(TerminalDiscovery, UnixListOrderAndDefault) {
  const struct {
    std::string name;
    std::string goos;
    std::map<std::string, std::string> onPath;
    std::string etcShells;
    std::set<std::string> existing;
    std::string loginShell;
    std::string want;
  } cases[] = {
      {"a Mac with zsh, bash and sh",
       "darwin",
       {{"zsh", "/bin/zsh"}, {"bash", "/bin/bash"}, {"sh", "/bin/sh"}},
       "",
       {"/bin/zsh"},
       "/bin/zsh",
       "zsh|Zsh|/bin/zsh bash|Bash|/bin/bash sh|sh (POSIX)|/bin/sh default=zsh"},
      {"fish as login shell comes third",
       "darwin",
       {{"zsh", "/bin/zsh"}, {"bash", "/bin/bash"}, {"sh", "/bin/sh"}, {"fish", "/usr/bin/fish"}},
       "",
       {"/opt/homebrew/bin/fish"},
       "/opt/homebrew/bin/fish",
       "zsh|Zsh|/bin/zsh bash|Bash|/bin/bash fish|Fish|/opt/homebrew/bin/fish sh|sh (POSIX)|/bin/sh default=zsh"},
      {"tcsh alone",
       "linux",
       {{"sh", "/bin/sh"}},
       "",
       {"/bin/tcsh"},
       "/bin/tcsh",
       "tcsh|tcsh|/bin/tcsh sh|sh (POSIX)|/bin/sh default=tcsh"},
      {"bash only through the shells file, a listed folder skipped",
       "linux",
       {{"sh", "/bin/sh"}},
       "/bin/sh\n/opt/bash\n/usr/local/bin/bash\n/usr/bin/bash\n",
       {"/usr/local/bin/bash", "/usr/bin/bash"},
       "",
       "bash|Bash|/usr/local/bin/bash sh|sh (POSIX)|/bin/sh default=bash"},
      {"a listed shell that does not exist", "linux", {}, "/bin/zsh\n", {}, "", "default="},
      {"the login shell's path replaces the PATH's",
       "linux",
       {{"bash", "/usr/bin/bash"}},
       "",
       {"/usr/local/bin/bash"},
       "/usr/local/bin/bash",
       "bash|Bash|/usr/local/bin/bash default=bash"},
      {"fish alone is the default",
       "linux",
       {{"fish", "/usr/bin/fish"}},
       "",
       {},
       "",
       "fish|Fish|/usr/bin/fish default=fish"},
      {"sh before fish",
       "linux",
       {{"fish", "/usr/bin/fish"}, {"sh", "/bin/sh"}},
       "",
       {},
       "",
       "sh|sh (POSIX)|/bin/sh fish|Fish|/usr/bin/fish default=sh"},
      {"nothing at all", "linux", {}, "", {}, "", "default="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeComputer pc;
    pc.goos = c.goos;
    pc.onPath = c.onPath;
    pc.existing = c.existing;
    if (!c.etcShells.empty()) pc.files["/etc/shells"] = c.etcShells;
    pc.files["/etc/passwd"] = "ayse:x:501:20::/home/ayse:" + c.loginShell + "\n";
    const auto got = discoverShellsWith(pc.deps());
    EXPECT_EQ(describe(got), c.want);
  }
}

TEST(TerminalDiscovery, WindowsOffersPowerShellCmdAndWSL) {
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> onPath;
    std::set<std::string> existing;
    std::string want;
  } cases[] = {
      {"everything",
       {{"COMSPEC", "C:\\Windows\\system32\\cmd.exe"}},
       {{"pwsh", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}},
       {"C:\\Windows\\system32\\cmd.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
        "C:\\Windows\\System32\\wsl.exe"},
       "pwsh|PowerShell 7|C:\\Program Files\\PowerShell\\7\\pwsh.exe "
       "powershell|Windows PowerShell|C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe "
       "cmd|Komut Istemi (cmd)|C:\\Windows\\system32\\cmd.exe wsl|WSL|C:\\Windows\\System32\\wsl.exe default=pwsh"},
      {"cmd at its usual place under SystemRoot when COMSPEC names nothing",
       {{"SystemRoot", "D:\\Win"}, {"COMSPEC", "D:\\gone.exe"}},
       {},
       {"D:\\Win\\System32\\cmd.exe"},
       "cmd|Komut Istemi (cmd)|D:\\Win\\System32\\cmd.exe default=cmd"},
      {"wsl is never the default",
       {},
       {{"wsl", "C:\\Windows\\System32\\wsl.exe"}},
       {},
       "wsl|WSL|C:\\Windows\\System32\\wsl.exe default="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeComputer pc;
    pc.goos = "windows";
    pc.env = c.env;
    pc.onPath = c.onPath;
    pc.existing = c.existing;
    EXPECT_EQ(describe(discoverShellsWith(pc.deps())), c.want);
  }
}

TEST(TerminalDiscovery, DisplayNamesAndFind) {
  const std::pair<std::string, std::string> names[] = {{"sh", "sh (POSIX)"},
                                                       {"zsh", "Zsh"},
                                                       {"bash", "Bash"},
                                                       {"fish", "Fish"},
                                                       {"cmd", "Komut Istemi (cmd)"},
                                                       {"wsl", "WSL"},
                                                       {"pwsh", "PowerShell 7"},
                                                       {"powershell", "Windows PowerShell"},
                                                       {"ksh", "ksh"}};
  for (const auto& [id, name] : names) EXPECT_EQ(shellDisplayName(id), name) << id;

  shellSet s{{{"zsh", "Zsh", "/bin/zsh"}, {"sh", "sh (POSIX)", "/bin/sh"}}, "zsh"};
  ASSERT_NE(s.find("sh"), nullptr);
  EXPECT_EQ(s.find("sh")->Path, "/bin/sh");
  EXPECT_EQ(s.find("bash"), nullptr);
  EXPECT_EQ(s.find(""), nullptr);
}

TEST(TerminalDiscovery, ThisComputerOffersItsOwnSh) {
  const auto deps = realDiscoverDeps();
  EXPECT_EQ(deps.goos, "linux");
  const auto shells = discoverShells();
  const auto* sh = shells.find("sh");
  ASSERT_NE(sh, nullptr) << describe(shells);
  EXPECT_TRUE(deps.exists(sh->Path));
  EXPECT_FALSE(deps.exists("/"));
  EXPECT_NE(shells.find(shells.Default), nullptr);
}

}  // namespace
}  // namespace agent::terminal
