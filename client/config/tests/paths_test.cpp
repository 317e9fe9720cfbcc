#include <cstdlib>

#include "config/config.hpp"
#include "config_tree.hpp"

namespace {

using PathTest = ConfigTree;

TEST_F(PathTest, XdgConfigHomeWinsOverHome) {
  const auto xdg = (root / "xdg").string();
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  EXPECT_EQ(config::Path().value(), xdg + "/quarno/config.json");
}

TEST_F(PathTest, RelativeXdgConfigHomeIsIgnored) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(config::Path().value(), userFile());
}

TEST_F(PathTest, LegacyFolderOnlyWhileTheNewFileIsMissing) {
  EXPECT_EQ(config::Path().value(), userFile()) << "neither exists: the new path";
  writeFile(legacyUserFile(), "{}");
  EXPECT_EQ(config::Path().value(), legacyUserFile());
  writeFile(userFile(), "{}");
  EXPECT_EQ(config::Path().value(), userFile());
}

TEST_F(PathTest, NoHomeAndNoXdgIsAnError) {
  ::unsetenv("HOME");
  auto path = config::Path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "yapilandirma dizini alinamadi: neither $XDG_CONFIG_HOME nor $HOME are defined");
  ASSERT_NE(path.error().cause(), nullptr);
}

TEST_F(PathTest, SystemPathFollowsProgramData) {
  EXPECT_EQ(config::SystemPath(), systemFile());
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(config::SystemPath(), "/etc/quarno/config.json");
  ::unsetenv("ProgramData");
  EXPECT_EQ(config::SystemPath(), "/etc/quarno/config.json");
}

}  // namespace
