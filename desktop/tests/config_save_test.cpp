#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "config_tree.hpp"
#include "desktop/config_file.hpp"
#include "fixtures/forked.hpp"
#include "i18n/i18n.hpp"

namespace {

// The texts below are the English ones, whatever the machine's language.
const bool englishTexts = [] {
  i18n::Set("en");
  return true;
}();

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using SettingsSave = ConfigTree;

std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const boost::json::value doc = boost::json::parse(text);
  for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
  return keys;
}

TEST_F(SettingsSave, DefaultsWriteTheKeysThatAreNeverLeftOut) {
  ASSERT_TRUE(desktop::saveConfig(desktop::Config{}));
  EXPECT_EQ(readFile(userFile()), R"({
  "server_addr": "tunnel.quarno.io:443",
  "token": "",
  "auto_connect": false,
  "no_terminal": false,
  "no_screen": false,
  "hide_to_tray": true,
  "recent_ports": [
    3000,
    5173,
    8080
  ]
})");
  EXPECT_EQ(modeOf(userFile()), 0600u);
  EXPECT_EQ(modeOf((configDir() / "quarno").string()), 0700u);
  EXPECT_EQ(listing(configDir() / "quarno"), std::vector<std::string>{"config.json"});
}

// The command-line client's keys keep their places and values; the desktop's
// keys that it now leaves out are dropped; new ones follow in record order.
TEST_F(SettingsSave, CommandLineClientsKeysAndOrderSurviveAndSoDoesTheServiceTokenSignature) {
  writeFile(userFile(), R"({
  "servers": ["a.example:443", "b.example:443"],
  "server_addr": "a.example:443",
  "token": "qrn_live_abc",
  "enable_terminal": true,
  "svc_token_sig": "0123456789abcdef",
  "app_runtime": "runsc",
  "theme": "light",
  "operators": ["ayse"]
})");
  auto loaded = desktop::loadConfigNotice();
  ASSERT_FALSE(loaded.err);
  desktop::Config cfg = loaded.cfg;
  cfg.Theme = "";
  cfg.AutoConnect = true;
  ASSERT_TRUE(desktop::saveConfig(cfg));
  ASSERT_TRUE(desktop::saveConfig(desktop::loadConfigNotice().cfg));  // a second save changes nothing

  const std::string text = readFile(userFile());
  EXPECT_THAT(keysOf(text),
              ElementsAre("servers", "server_addr", "token", "enable_terminal", "svc_token_sig", "app_runtime",
                          "operators", "auto_connect", "no_terminal", "no_screen", "hide_to_tray", "recent_ports"));
  const auto doc = boost::json::parse(text).as_object();
  EXPECT_EQ(doc.at("svc_token_sig"), "0123456789abcdef");
  EXPECT_EQ(doc.at("servers"), boost::json::parse(R"(["a.example:443","b.example:443"])"));
  EXPECT_EQ(doc.at("enable_terminal"), true);
  EXPECT_EQ(doc.at("token"), "qrn_live_abc");
  EXPECT_EQ(doc.at("auto_connect"), true);
}

TEST_F(SettingsSave, AProtectedTokenIsNeverWritten) {
  desktop::Config cfg;
  cfg.Token = "plain";
  cfg.TokenEnc = "dpapi:AQID";
  ASSERT_TRUE(desktop::saveConfig(cfg));
  const auto doc = boost::json::parse(readFile(userFile())).as_object();
  EXPECT_FALSE(doc.contains("token_enc"));
  EXPECT_EQ(doc.at("token"), "plain");
}

TEST_F(SettingsSave, AnUnmergeableFileIsMovedAwayFirst) {
  writeFile(userFile(), "[1,2]");
  ASSERT_TRUE(desktop::saveConfig(desktop::Config{}));
  EXPECT_EQ(readFile(userFile() + ".bak"), "[1,2]");
  EXPECT_EQ(keysOf(readFile(userFile())).front(), "server_addr");
}

// The rename is the last step: when it fails, the temporary file must go.
// Over a file that reads well, root's rename fails only where that file is a
// mount point (EBUSY): the save runs in a child with a mount namespace of its
// own, so the bind mount never shows outside it.
TEST_F(SettingsSave, FailedRenameLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string old = R"({"operators":["ayse"]})";
  writeFile(userFile(), old);
  const std::string cover = (root / "cover.json").string();
  writeFile(cover, old);
  const fs::path dir = configDir() / "quarno";
  const auto end = fixtures::runForked([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(cover.c_str(), userFile().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 10;
    }
    auto r = desktop::saveConfig(desktop::Config{});
    if (r) return 11;
    if (!r.error().text().starts_with("could not write settings: rename " + dir.string() + "/config-")) return 12;
    return listing(dir) == std::vector<std::string>{"config.json"} ? 0 : 13;
  });
  ASSERT_TRUE(end.exited());
  if (end.code == 10) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(end.code, 0) << "11 saved, 12 another error, 13 a temporary file stayed";
  EXPECT_EQ(readFile(userFile()), old);
}

TEST_F(SettingsSave, FolderThatCannotBeMade) {
  writeFile(configDir().string(), "a file where the folder should be");
  auto r = desktop::saveConfig(desktop::Config{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "could not create the configuration directory: mkdir " + configDir().string() + ": not a directory");
}

// Read through, replaced by the rename: the link's target keeps its content.
TEST_F(SettingsSave, SymbolicLinkAtTheFileIsReadThroughAndReplaced) {
  const std::string target = (root / "elsewhere.json").string();
  writeFile(target, R"({"operators":["ayse"]})");
  fs::create_directories(configDir() / "quarno");
  fs::create_symlink(target, userFile());
  ASSERT_TRUE(desktop::saveConfig(desktop::Config{}));
  EXPECT_FALSE(fs::is_symlink(userFile()));
  EXPECT_EQ(keysOf(readFile(userFile())).front(), "operators");
  EXPECT_EQ(readFile(target), R"({"operators":["ayse"]})");
}

// Root ignores modes, so the save runs in a child as an unprivileged user
// against a folder that user may read but not write.
TEST_F(SettingsSave, ReadOnlyFolderLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old = R"({"token":"t","operators":["ayse"]})";
  writeFile(userFile(), old);
  const fs::path dir = configDir() / "quarno";
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    for (fs::path p = dir; p != root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod(userFile().c_str(), 0644);
  } else {
    ::chmod(dir.c_str(), 0555);
  }

  auto save = [] {
    desktop::Config cfg;
    cfg.Theme = "dark";
    auto r = desktop::saveConfig(cfg);
    if (r) return 11;
    if (r.error().text().rfind("could not write settings: open ", 0) != 0) return 12;
    if (r.error().text().find("permission denied") == std::string::npos) return 13;
    return 0;
  };
  int code = 0;
  if (asRoot) {
    code = asNobody(save);
    if (code == 10) GTEST_SKIP() << "cannot switch to uid 65534 here";
  } else {
    code = save();
    ::chmod(dir.c_str(), 0700);
  }
  EXPECT_EQ(code, 0) << "11 saved, 12/13 wrong error";
  EXPECT_EQ(readFile(userFile()), old);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"config.json"});
}

}  // namespace
