#pragma once
// A throw-away HOME, XDG and ProgramData tree per test, so that no test ever
// reads or writes the real ~/.config or /etc.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ConfigTree : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <root>/home/.config, the user configuration folder while XDG_CONFIG_HOME is unset.
  std::filesystem::path configDir() const;
  // <root>/home/.config/quarno/config.json, the user file while XDG_CONFIG_HOME is unset.
  std::string userFile() const;
  std::string legacyUserFile() const;
  // <root>/programdata/quarno/config.json
  std::string systemFile() const;

  static void writeFile(const std::string& path, const std::string& content);
  static std::string readFile(const std::string& path);
  static unsigned modeOf(const std::string& path);  // permission bits
  static bool exists(const std::string& path);
  // The names in a folder, sorted: shows that no temporary file stayed behind.
  static std::vector<std::string> listing(const std::filesystem::path& dir);

  // Modes deny nothing to root: `check` runs in a child process as uid and
  // gid 65534. Its exit code: 10 when the switch failed, -1 when the child
  // could not run or did not exit, else what `check` returned.
  static int asNobody(const std::function<int()>& check);

  std::filesystem::path root;

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved_[3] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}, {"ProgramData", {}}};
};
