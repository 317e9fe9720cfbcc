#pragma once
// A throw-away HOME, XDG and ProgramData tree per test, so that no test ever
// reads or writes the real ~/.config or /etc.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

class ConfigTree : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <root>/home/.config/quarno/config.json, the user file while XDG_CONFIG_HOME is unset.
  std::string userFile() const;
  std::string legacyUserFile() const;
  // <root>/programdata/quarno/config.json
  std::string systemFile() const;

  static void writeFile(const std::string& path, const std::string& content);
  static std::string readFile(const std::string& path);
  static unsigned modeOf(const std::string& path);  // permission bits
  static bool exists(const std::string& path);

  std::filesystem::path root;

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved_[3] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}, {"ProgramData", {}}};
};
