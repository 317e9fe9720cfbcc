#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "autostart/autostart.hpp"
#include "autostart/entry_text.hpp"
#include "config_tree.hpp"

namespace {

namespace fs = std::filesystem;
using AutostartManager = ConfigTree;

std::string entryFile(const fs::path& configDir) {
  return (configDir / "autostart/com.tavimok.client.desktop").string();
}

TEST_F(AutostartManager, EnableDisableAndWhatEnabledSays) {
  const autostart::Manager m{.ExecPath = "/opt/quarno/quarno-desktop"};
  const std::string entry = entryFile(configDir());
  EXPECT_EQ(autostart::entryPath(), entry);
  EXPECT_EQ(m.Enabled(), false);
  ASSERT_TRUE(m.Disable()) << "a missing entry is already disabled";

  ASSERT_TRUE(m.Enable());
  ASSERT_TRUE(m.Enable()) << "a second time just writes it again";
  EXPECT_EQ(m.Enabled(), true);
  EXPECT_EQ(readFile(entry), autostart::desktopEntry("/opt/quarno/quarno-desktop"));
  EXPECT_EQ(modeOf(entry), 0644u);
  EXPECT_EQ(modeOf((configDir() / "autostart").string()), 0755u);
  EXPECT_EQ(listing(configDir() / "autostart"), std::vector<std::string>{"com.tavimok.client.desktop"});

  ASSERT_TRUE(m.Set(false));
  EXPECT_EQ(m.Enabled(), false);
  ASSERT_TRUE(m.Set(true));
  EXPECT_EQ(m.Enabled(), true);
  EXPECT_TRUE(m.Refresh());
  ASSERT_TRUE(m.Disable());
  EXPECT_FALSE(exists(entry));
}

TEST_F(AutostartManager, EntryFollowsAnAbsoluteXdgConfigHomeOnly) {
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(autostart::entryPath(), entryFile(configDir()));
  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(autostart::entryPath(), entryFile(root / "xdg"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto path = autostart::entryPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "home directory not found: neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_FALSE(autostart::Manager{}.Enable());
}

TEST_F(AutostartManager, FileSystemFailuresNameTheirStep) {
  const autostart::Manager m{.ExecPath = "/q"};
  const std::string folder = (configDir() / "autostart").string();
  writeFile(folder, "a file where the folder should be");
  auto enable = m.Enable();
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().text(), "could not create autostart folder: mkdir " + folder + ": not a directory");
  auto enabled = m.Enabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text(),
            "could not read autostart entry: stat " + entryFile(configDir()) + ": not a directory");

  fs::remove(folder);
  fs::create_directories(fs::path(entryFile(configDir())) / "inside");
  enable = m.Enable();
  ASSERT_FALSE(enable);
  EXPECT_THAT(enable.error().text(), ::testing::StartsWith("could not write autostart entry: rename " + folder + "/."));
  EXPECT_EQ(listing(folder), std::vector<std::string>{"com.tavimok.client.desktop"});
  auto disable = m.Disable();
  ASSERT_FALSE(disable);
  EXPECT_EQ(disable.error().text(),
            "could not remove autostart entry: remove " + entryFile(configDir()) + ": is a directory");
}

TEST_F(AutostartManager, ExecutablePathIsAbsoluteWithLinksResolved) {
  auto empty = autostart::managerFor("", "/start");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "executable path not found: cannot find executable path");

  auto relative = autostart::managerFor("./bin/quarno", "/start/dir");
  ASSERT_TRUE(relative);
  EXPECT_EQ((*relative)->ExecPath, "/start/dir/bin/quarno");  // unresolvable: kept absolute

  writeFile((root / "real/quarno").string(), "");
  fs::create_directory_symlink(root / "real", root / "linked");
  auto linked = autostart::managerFor("linked/quarno", root.string());
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)->ExecPath, fs::canonical(root / "real/quarno").string());

  auto running = autostart::New();
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)->ExecPath, fs::canonical("/proc/self/exe").string());
}

}  // namespace
