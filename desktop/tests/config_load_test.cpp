#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "config_tree.hpp"
#include "i18n/i18n.hpp"
#include "desktop/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using SettingsLoad = ConfigTree;

const std::string defaultServer(config::DefaultServerAddr);
const std::vector<std::int64_t> defaultPorts{3000, 5173, 8080};

// The texts below are the English ones, whatever the machine's language.
const bool englishTexts = [] {
  i18n::Set("en");
  return true;
}();

TEST_F(SettingsLoad, NoFileGivesTheDefaults) {
  auto loaded = desktop::loadConfigNotice();
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.cfg, desktop::Config{});
  EXPECT_EQ(loaded.cfg.ServerAddr, defaultServer);
  EXPECT_TRUE(loaded.cfg.HideToTray);
  EXPECT_FALSE(loaded.cfg.AutoConnect);
  EXPECT_EQ(loaded.cfg.RecentPorts, defaultPorts);
}

TEST_F(SettingsLoad, NoFileTakesTheCommandLineClientsTokenAndServer) {
  writeFile(systemFile(), R"({"server_addr":"cli.example:9443","token":"qrn_live_cli"})");
  auto loaded = desktop::loadConfigNotice();
  EXPECT_FALSE(loaded.notice);
  EXPECT_EQ(loaded.cfg.Token, "qrn_live_cli");
  EXPECT_EQ(loaded.cfg.ServerAddr, "cli.example:9443");

  // A token of its own wins; the command-line client's is not even asked for.
  writeFile(userFile(), R"({"token":"own","server_addr":"own.example"})");
  loaded = desktop::loadConfigNotice();
  EXPECT_EQ(loaded.cfg.Token, "own");
  EXPECT_EQ(loaded.cfg.ServerAddr, "own.example");
}

TEST_F(SettingsLoad, FileValuesOverTheDefaults) {
  struct Case {
    std::string json;
    desktop::Config want;
  };
  auto with = [](auto change) {
    desktop::Config c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"recent_ports":[]})", {}},
      {R"({"recent_ports":null,"hide_to_tray":null})", {}},
      {R"({"recent_ports":[8080,1]})", with([](auto& c) {
         c.RecentPorts = {8080, 1};
       })},
      {R"({"hide_to_tray":false})", with([](auto& c) { c.HideToTray = false; })},
      {R"({"local_url":"http://localhost:3000"})", {}},
      {R"({"local_url":"http://localhost:3001"})", with([](auto& c) { c.LocalURL = "http://localhost:3001"; })},
      {R"({"server_addr":"localhost:8443"})", {}},
      {R"({"server_addr":""})", {}},
      {R"({"Server_Addr":"x.example:1","THEME":"dark","servers":["a"],"operators":["x"]})", with([](auto& c) {
         c.ServerAddr = "x.example:1";
         c.Theme = "dark";
       })},
      {R"({"svc_token_sig":"0123456789abcdef","token_enc":"dpapi:AAAA","token":"t"})", with([](auto& c) {
         c.SvcTokenSig = "0123456789abcdef";
         c.Token = "t";  // the plain token wins and the protected one is dropped
       })},
  };
  for (const auto& c : cases) {
    writeFile(userFile(), c.json);
    auto loaded = desktop::loadConfigNotice();
    EXPECT_FALSE(loaded.notice) << c.json;
    EXPECT_FALSE(loaded.err) << c.json;
    EXPECT_EQ(loaded.cfg, c.want) << c.json;
  }
}

TEST_F(SettingsLoad, EveryKeyIsRead) {
  writeFile(userFile(), R"({"server_addr":"s.example:8443","token":"tk","local_url":"http://localhost:5173",
    "ca_cert_path":"/ca.pem","insecure":true,"auto_connect":true,"no_terminal":true,"no_screen":true,
    "enable_deploy":true,"terminal_plain_zsh":true,"terminal_plain_bash":true,"svc_token_sig":"ab",
    "notify_disabled":true,"theme":"light","hide_to_tray":false,"language":"ja","last_port":5173,
    "recent_ports":[5173]})");
  auto loaded = desktop::loadConfigNotice();
  ASSERT_FALSE(loaded.err);
  const desktop::Config& c = loaded.cfg;
  EXPECT_EQ(c.ServerAddr, "s.example:8443");
  EXPECT_EQ(c.Token, "tk");
  EXPECT_EQ(c.LocalURL, "http://localhost:5173");
  EXPECT_EQ(c.CACertPath, "/ca.pem");
  EXPECT_TRUE(c.Insecure && c.AutoConnect && c.NoTerminal && c.NoScreen && c.EnableDeploy && c.TerminalPlainZsh &&
              c.TerminalPlainBash && c.NotifyDisabled);
  EXPECT_EQ(c.SvcTokenSig, "ab");
  EXPECT_EQ(c.Theme, "light");
  EXPECT_FALSE(c.HideToTray);
  EXPECT_EQ(c.Language, "ja");
  EXPECT_EQ(c.LastPort, 5173);
  EXPECT_EQ(c.RecentPorts, std::vector<std::int64_t>{5173});
}

// Whatever the file holds, the result is the defaults with a "corrupt" notice
// that names the backup, and the file is out of the way.
TEST_F(SettingsLoad, UndecodableFilesAreMovedAwayWithACorruptNotice) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string big = R"({"theme":"dark","pad":")";
  big.append(5 * 1024 * 1024, 'x');
  big += "\"}";
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      R"(["token","x"])",
      "42",
      R"({"token":"t"} {"token":"u"})",
      R"({"theme":"dark")",
      R"({"pad":)" + deep + "}",
      R"({"auto_connect":"yes","theme":"dark"})",
      R"({"recent_ports":["3000"]})",
      R"({"recent_ports":{"a":1}})",
      R"({"last_port":1.5})",
      R"({"last_port":1e400})",
      R"({"token":7})",
      big,
  };
  for (const auto& text : bad) {
    const std::string shown = text.substr(0, 40);
    fs::remove_all(configDir());
    writeFile(userFile(), text);
    auto loaded = desktop::loadConfigNotice();
    ASSERT_TRUE(loaded.notice) << shown;
    EXPECT_EQ(loaded.notice->Kind, "corrupt") << shown;
    EXPECT_EQ(loaded.notice->Backup, userFile() + ".bak") << shown;
    EXPECT_FALSE(loaded.notice->Detail.empty()) << shown;
    ASSERT_TRUE(loaded.err) << shown;
    EXPECT_EQ(loaded.err->text(), loaded.notice->Message()) << shown;
    EXPECT_EQ(loaded.cfg, desktop::Config{}) << shown;
    EXPECT_FALSE(exists(userFile())) << shown;
    EXPECT_EQ(readFile(userFile() + ".bak"), text) << shown;
  }
}

TEST_F(SettingsLoad, ASecondCorruptFileGetsATimeStampedBackup) {
  writeFile(userFile(), "{");
  auto first = desktop::loadConfigNotice();
  writeFile(userFile(), "}");
  auto second = desktop::loadConfigNotice();
  ASSERT_TRUE(first.notice && second.notice);
  EXPECT_EQ(first.notice->Backup, userFile() + ".bak");
  const std::string name = fs::path(second.notice->Backup).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(config\.json\.20[0-9]{6}-[0-9]{6}\.bak)"))) << name;
  EXPECT_EQ(readFile(first.notice->Backup), "{");
  EXPECT_EQ(readFile(second.notice->Backup), "}");
  EXPECT_EQ(second.notice->Message(),
            "The settings file was corrupt, so defaults were loaded. The old file was backed up: " +
                second.notice->Backup);
}

TEST_F(SettingsLoad, CorruptFileStillFallsBackToTheCommandLineClientsToken) {
  writeFile(systemFile(), R"({"token":"sys","server_addr":"sys.example"})");
  writeFile(userFile(), "{{");
  auto loaded = desktop::loadConfigNotice();
  ASSERT_TRUE(loaded.notice);
  EXPECT_EQ(loaded.notice->Kind, "corrupt");
  EXPECT_EQ(loaded.cfg.Token, "sys");
  EXPECT_EQ(loaded.cfg.ServerAddr, "sys.example");
}

TEST_F(SettingsLoad, ProtectedTokenAloneGivesTheDecryptNoticeAndKeepsTheRest) {
  writeFile(userFile(), R"({"token":"","token_enc":"dpapi:AQID","theme":"dark","auto_connect":true})");
  auto loaded = desktop::loadConfigNotice();
  ASSERT_TRUE(loaded.notice);
  EXPECT_EQ(loaded.notice->Kind, "decrypt");
  EXPECT_EQ(loaded.notice->Backup, userFile() + ".bak");
  EXPECT_EQ(loaded.notice->Detail, "token cannot be decrypted on this system");
  EXPECT_EQ(loaded.notice->Message(),
            "The saved sign-in could not be decrypted for this Windows user; please sign in again. The old file was "
            "backed up: " +
                userFile() + ".bak");
  EXPECT_FALSE(loaded.err);
  EXPECT_TRUE(loaded.cfg.Token.empty());
  EXPECT_TRUE(loaded.cfg.TokenEnc.empty());
  EXPECT_EQ(loaded.cfg.Theme, "dark");
  EXPECT_TRUE(loaded.cfg.AutoConnect);
  EXPECT_FALSE(exists(userFile()));
}

// A folder where the file should be: opening works, reading does not.
TEST_F(SettingsLoad, UnreadableFileGivesTheReadNoticeAndStaysInPlace) {
  writeFile(systemFile(), R"({"token":"sys"})");
  fs::create_directories(userFile());
  auto loaded = desktop::loadConfigNotice();
  ASSERT_TRUE(loaded.notice);
  EXPECT_EQ(loaded.notice->Kind, "read");
  EXPECT_EQ(loaded.notice->Backup, "");
  EXPECT_EQ(loaded.notice->Detail, "read " + userFile() + ": is a directory");
  EXPECT_EQ(loaded.notice->Message(), "Could not read settings: read " + userFile() + ": is a directory");
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.cfg, desktop::Config{});  // no fallback either
  EXPECT_TRUE(fs::is_directory(userFile()));
}

TEST_F(SettingsLoad, LegacyFileIsUsedInPlaceWhileItIsTheOnlyOne) {
  writeFile(legacyUserFile(), R"({"theme":"light","operators":["ayse"]})");
  EXPECT_EQ(desktop::configPath(), legacyUserFile());
  auto loaded = desktop::loadConfigNotice();
  EXPECT_EQ(loaded.cfg.Theme, "light");

  loaded.cfg.Theme = "dark";
  ASSERT_TRUE(desktop::saveConfig(loaded.cfg));
  EXPECT_FALSE(exists(userFile()));
  EXPECT_THAT(readFile(legacyUserFile()), ::testing::HasSubstr(R"("theme": "dark")"));
  EXPECT_THAT(readFile(legacyUserFile()), ::testing::HasSubstr(R"("operators")"));

  writeFile(userFile(), R"({"theme":""})");
  EXPECT_EQ(desktop::configPath(), userFile());
  EXPECT_EQ(desktop::loadConfigNotice().cfg.Theme, "");
}

TEST_F(SettingsLoad, NoConfigurationFolder) {
  ::unsetenv("HOME");
  auto path = desktop::configPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "configuration directory not found: neither $XDG_CONFIG_HOME nor $HOME are defined");

  auto loaded = desktop::loadConfigNotice();
  EXPECT_EQ(loaded.cfg, desktop::Config{});
  EXPECT_FALSE(loaded.notice);
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.err->text(), path.error().text());

  auto saved = desktop::saveConfig(desktop::Config{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), path.error().text());
}

TEST_F(SettingsLoad, RelativeXdgConfigHomeIsIgnored) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(desktop::configPath(), userFile());
  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(desktop::configPath(), (root / "xdg/quarno/config.json").string());
}

TEST(SettingsToken, OpenAndSeal) {
  desktop::Config both;
  both.Token = "plain";
  both.TokenEnc = "dpapi:AQID";
  ASSERT_TRUE(desktop::openToken(both));
  EXPECT_EQ(both.Token, "plain");
  EXPECT_EQ(both.TokenEnc, "");

  desktop::Config none;
  ASSERT_TRUE(desktop::openToken(none));
  EXPECT_EQ(none, desktop::Config{});

  desktop::Config sealed = desktop::sealToken(both);
  EXPECT_EQ(sealed.Token, "plain");
  both.TokenEnc = "dpapi:AQID";
  EXPECT_EQ(desktop::sealToken(both).TokenEnc, "");
}

TEST(SettingsNotice, TheNoticeReadsInEachLanguage) {
  const desktop::ConfigNotice corrupt{.Kind = "corrupt", .Backup = "/b"};
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"tr", "Ayar dosyası bozuktu, varsayılan ayarlar yüklendi. Eski dosya yedeklendi: /b"},
      {"en", "The settings file was corrupt, so defaults were loaded. The old file was backed up: /b"},
      {"ja", "設定ファイルが破損していたため、既定の設定を読み込みました。古いファイルはバックアップされました: /b"},
      {"zh", "设置文件已损坏，已加载默认设置。旧文件已备份：/b"},
  };
  for (const auto& [lang, text] : texts) {
    i18n::Set(lang);
    EXPECT_EQ(corrupt.Message(), text) << lang;
  }
  i18n::Set("en");
  EXPECT_EQ((desktop::ConfigNotice{.Kind = "other", .Detail = "x"}).Message(), "Could not read settings: x");
  EXPECT_EQ(base::json::encode(desktop::ConfigNotice{.Kind = "read"}), R"({"kind":"read"})");
}

}  // namespace
