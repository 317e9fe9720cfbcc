// How a remote terminal's shell starts: the environment it gets, its command
// line and working folder, on "darwin" and "linux".
#include <gtest/gtest.h>

#include "terminal/launch_env.hpp"

namespace agent::terminal {
namespace {

using strings = std::vector<std::string>;

launchInput input(std::string goos, std::string id, std::string path, strings environ, std::string home,
                  std::string user, std::string zshDir = "", std::string bashRC = "", bool noPlugins = false) {
  return launchInput{std::move(goos), std::move(id),     std::move(path),   std::move(environ), std::move(home),
                     std::move(user), std::move(zshDir), std::move(bashRC), noPlugins};
}

TEST(TerminalLaunchEnv, EnvMapKeepsFirstPlaceAndLastValueAndDropsBadEntries) {
  envMap env = newEnvMap("linux", {"A=1", "noequals", "=hidden", "B=x=y", "A=2", "C=", "b=lower"});
  EXPECT_EQ(env.list(), (strings{"A=2", "B=x=y", "C=", "b=lower"}));
  EXPECT_EQ(env.get("B"), "x=y");
  EXPECT_EQ(env.get("missing"), "");
  env.unset("A");
  env.unset("missing");
  env.set("A", "3");
  EXPECT_EQ(env.list(), (strings{"B=x=y", "C=", "b=lower", "A=3"}));

  // Windows names ignore case and keep their first spelling.
  envMap win = newEnvMap("windows", {"Path=C:\\a", "PATH=C:\\b", "TEMP=t"});
  EXPECT_EQ(win.get("path"), "C:\\b");
  win.unset("temp");
  EXPECT_EQ(win.list(), (strings{"Path=C:\\b"}));
}

TEST(TerminalLaunchEnv, PathAndLocaleHelpers) {
  EXPECT_EQ(ensurePathDirs("/usr/bin:/bin:/usr/sbin:/sbin", pathDirsFor("darwin")),
            "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin");
  EXPECT_EQ(ensurePathDirs("", pathDirsFor("darwin")),
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(ensurePathDirs("", pathDirsFor("linux")), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(ensurePathDirs("/bin::/x:", {"/x", "/y", "/y"}), "/bin::/x::/y");

  EXPECT_TRUE(hasUTF8({"", "de_DE.UTF-8"}));
  EXPECT_TRUE(hasUTF8({"en_US.utf8"}));
  EXPECT_TRUE(hasUTF8({"UTF-8"}));
  EXPECT_FALSE(hasUTF8({"C", "", "POSIX", "en_US.ISO-8859-1", "utf_8"}));
  EXPECT_FALSE(hasUTF8({}));
}

// Every variable the shell gets, in order.
TEST(TerminalLaunchEnv, BuildEnvTable) {
  const std::string mz = "/cfg/quarno/zsh";
  const struct {
    std::string name;
    launchInput in;
    strings want;
  } cases[] = {
      {"darwin: PATH completed, locale added, TERM replaced",
       input("darwin", "bash", "/bin/bash", {"TERM=vt100", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "X=1"}, "/Users/a",
             "a"),
       {"TERM=xterm-256color",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin", "X=1",
        "COLORTERM=truecolor", "HOME=/Users/a", "USER=a", "LOGNAME=a", "SHELL=/bin/bash", "LANG=en_US.UTF-8",
        "LC_ALL=en_US.UTF-8"}},
      {"linux: empty PATH, C.UTF-8",
       input("linux", "sh", "/bin/sh", {"PATH="}, "/home/a", "a"),
       {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm-256color",
        "COLORTERM=truecolor", "HOME=/home/a", "USER=a", "LOGNAME=a", "SHELL=/bin/sh", "LANG=C.UTF-8",
        "LC_ALL=C.UTF-8"}},
      {"LANG with UTF-8 adds nothing; USER and LOGNAME kept when set",
       input("darwin", "fish", "/opt/homebrew/bin/fish", {"LANG=de_DE.UTF-8", "USER=root", "LOGNAME="}, "/Users/a",
             "a"),
       {"LANG=de_DE.UTF-8", "USER=root", "LOGNAME=a", "TERM=xterm-256color", "COLORTERM=truecolor", "HOME=/Users/a",
        "SHELL=/opt/homebrew/bin/fish",
        "PATH=/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
      {"LC_CTYPE alone is enough; a non-UTF-8 LANG is not",
       input("linux", "sh", "/bin/sh", {"LC_CTYPE=UTF-8", "LANG=C"}, "", ""),
       {"LC_CTYPE=UTF-8", "LANG=C", "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/sh",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
      {"no home, no user: HOME, USER and LOGNAME as inherited",
       input("linux", "sh", "/bin/sh", {"HOME=/inherited", "LANG=C"}, "", ""),
       {"HOME=/inherited", "LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "SHELL=/bin/sh",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"}},
      {"zsh with the user's own ZDOTDIR",
       input("darwin", "zsh", "/bin/zsh", {"ZDOTDIR=/Users/a/.zsh", "LANG=en_US.UTF-8"}, "/Users/a", "", mz),
       {"ZDOTDIR=" + mz, "LANG=en_US.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "HOME=/Users/a",
        "SHELL=/bin/zsh",
        "PATH=/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "QUARNO_USER_ZDOTDIR=/Users/a/.zsh", "QUARNO_USER_ZDOTDIR_SET=1", "QUARNO_ZDOTDIR=" + mz}},
      {"zsh without a ZDOTDIR: the home folder, a stale SET removed",
       input("linux", "zsh", "/usr/bin/zsh", {"QUARNO_USER_ZDOTDIR_SET=1", "LANG=C.UTF-8"}, "/home/a", "", mz),
       {"LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor", "HOME=/home/a", "SHELL=/usr/bin/zsh",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "QUARNO_USER_ZDOTDIR=/home/a",
        "QUARNO_ZDOTDIR=" + mz, "ZDOTDIR=" + mz}},
      {"zsh under an agent started from a managed zsh: the recorded user folder",
       input("linux", "zsh", "/usr/bin/zsh",
             {"ZDOTDIR=" + mz, "QUARNO_USER_ZDOTDIR=/home/a/zd", "QUARNO_USER_ZDOTDIR_SET=1", "LANG=C.UTF-8"},
             "/home/a", "", mz, "", true),
       {"ZDOTDIR=" + mz, "QUARNO_USER_ZDOTDIR=/home/a/zd", "QUARNO_USER_ZDOTDIR_SET=1", "LANG=C.UTF-8",
        "TERM=xterm-256color", "COLORTERM=truecolor", "HOME=/home/a", "SHELL=/usr/bin/zsh",
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "QUARNO_ZDOTDIR=" + mz,
        "QUARNO_NO_PLUGINS=1"}},
      {"zsh under a managed zsh whose user had no ZDOTDIR",
       input("linux", "zsh", "/usr/bin/zsh", {"ZDOTDIR=" + mz, "QUARNO_USER_ZDOTDIR=/home/a", "LANG=C.UTF-8"},
             "/home/a", "", mz),
       {"ZDOTDIR=" + mz, "QUARNO_USER_ZDOTDIR=/home/a", "LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor",
        "HOME=/home/a", "SHELL=/usr/bin/zsh", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "QUARNO_ZDOTDIR=" + mz}},
      {"plain zsh: inherited zsh variables pass unchanged",
       input("linux", "zsh", "/usr/bin/zsh", {"ZDOTDIR=/x", "QUARNO_NO_PLUGINS=1", "LANG=C.UTF-8"}, "/home/a", "", "",
             "", true),
       {"ZDOTDIR=/x", "QUARNO_NO_PLUGINS=1", "LANG=C.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor",
        "HOME=/home/a", "SHELL=/usr/bin/zsh", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
      {"windows stops after the terminal type",
       input("windows", "cmd", "C:\\Windows\\System32\\cmd.exe", {"Path=C:\\x", "TERM=dumb"}, "C:\\Users\\a", "a"),
       {"Path=C:\\x", "TERM=xterm-256color", "COLORTERM=truecolor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildEnv(c.in), c.want);
  }
}

TEST(TerminalLaunchEnv, BuildLaunchArgumentsAndFolder) {
  const struct {
    std::string name;
    launchInput in;
    strings args;
  } cases[] = {
      {"bash with its managed file",
       input("darwin", "bash", "/bin/bash", {}, "/Users/a", "a", "", "/c/bash/quarno.bashrc"),
       {"/bin/bash", "--rcfile", "/c/bash/quarno.bashrc", "-i"}},
      {"plain bash", input("linux", "bash", "/bin/bash", {}, "/home/a", "a"), {"/bin/bash", "-l", "-i"}},
      {"managed zsh", input("linux", "zsh", "/bin/zsh", {}, "/home/a", "a", "/c/zsh"), {"/bin/zsh", "-l", "-i"}},
      {"plain zsh", input("darwin", "zsh", "/bin/zsh", {}, "/Users/a", "a"), {"/bin/zsh", "-l", "-i"}},
      {"fish",
       input("darwin", "fish", "/opt/homebrew/bin/fish", {}, "/Users/a", "a"),
       {"/opt/homebrew/bin/fish", "-l", "-i"}},
      {"sh ignores a bash file",
       input("linux", "sh", "/bin/sh", {}, "/", "a", "", "/c/bash/quarno.bashrc"),
       {"/bin/sh", "-l", "-i"}},
      {"cmd in UTF-8",
       input("windows", "cmd", "cmd.exe", {}, "C:\\Users\\a", "a"),
       {"cmd.exe", "/K", "chcp 65001 >nul"}},
      {"wsl in the home folder",
       input("windows", "wsl", "wsl.exe", {}, "C:\\Users\\a", "a"),
       {"wsl.exe", "--cd", "C:\\Users\\a"}},
      {"pwsh in UTF-8",
       input("windows", "pwsh", "pwsh.exe", {}, "C:\\Users\\a", "a"),
       {"pwsh.exe", "-NoLogo", "-NoExit", "-Command",
        "[Console]::InputEncoding = [Console]::OutputEncoding = [System.Text.Encoding]::UTF8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spec = buildLaunch(c.in);
    EXPECT_EQ(spec.path, c.in.shellPath);
    EXPECT_EQ(spec.args, c.args);
    EXPECT_EQ(spec.dir, c.in.home);
    EXPECT_EQ(spec.env, buildEnv(c.in));
  }
}

}  // namespace
}  // namespace agent::terminal
