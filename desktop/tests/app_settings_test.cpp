// The settings operations of the application object, without an agent.
#include <gmock/gmock.h>

#include "app_support.hpp"
#include "catalogue/catalogue.hpp"
#include "desktop/config_file.hpp"

namespace desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using AppSettings = AppTest;

Config stored() {
  auto loaded = loadConfigNotice();
  return loaded.cfg;
}

// After a failed save each setter either keeps the new value in memory or
// puts the old one back, as the table says.
TEST_F(AppSettings, FailedSavesKeepOrRestoreAsEachSetterPromises) {
  struct Case {
    const char* name;
    std::function<std::string(App&)> set;
    std::function<bool(const Config&)> changed;  // the new value is in memory
    bool keepsNew;
    std::string prefix = "Could not save settings: ";
  };
  const Case cases[] = {
      {"SetAutoConnect", [](App& a) { return a.SetAutoConnect(true); }, [](const Config& c) { return c.AutoConnect; },
       false},
      {"UpdateBehavior", [](App& a) { return a.UpdateBehavior(true, true, false); },
       [](const Config& c) { return c.NoTerminal && c.NoScreen && !c.HideToTray; }, false},
      {"SetEnableDeploy", [](App& a) { return a.SetEnableDeploy(true); },
       [](const Config& c) { return c.EnableDeploy; }, false},
      {"SetNotifications", [](App& a) { return a.SetNotifications(false); },
       [](const Config& c) { return c.NotifyDisabled; }, true},
      {"SetTheme", [](App& a) { return a.SetTheme("dark"); }, [](const Config& c) { return c.Theme == "dark"; }, true},
      {"SetLanguage", [](App& a) { return a.SetLanguage("tr"); }, [](const Config& c) { return c.Language == "tr"; },
       true, "Ayarlar kaydedilemedi: "},
      {"SaveAdvanced", [](App& a) { return a.SaveAdvanced(" https://example.com:8443/ ", ""); },
       [](const Config& c) { return c.ServerAddr == "example.com:8443"; }, true},
  };
  for (const auto& c : cases) {
    make(false);
    breakSaves();
    const std::string text = c.set(*app);
    i18n::Set("en");
    EXPECT_THAT(text, StartsWith(c.prefix)) << c.name;
    EXPECT_EQ(c.changed(app->cfgCopy()), c.keepsNew) << c.name;
    app.reset();
    std::filesystem::remove(configDir() / "quarno");
  }
}

TEST_F(AppSettings, SaveConfigReturnsTheSaveErrorUnchangedAndKeepsTheRecord) {
  make(false);
  breakSaves();
  Config c;
  c.ServerAddr = " other.example:443 ";
  const std::string text = app->SaveConfig(c);
  EXPECT_THAT(text, StartsWith("could not create the configuration directory"));
  EXPECT_EQ(app->cfgCopy().ServerAddr, "other.example:443");
}

TEST_F(AppSettings, SetThemeSavesOnlyAChangeAndRefusesOtherModes) {
  make();
  EXPECT_EQ(app->SetTheme("dark"), "");
  EXPECT_EQ(stored().Theme, "dark");
  breakSaves();
  // The same mode again writes nothing, so the broken folder goes unnoticed.
  EXPECT_EQ(app->SetTheme("dark"), "");
  EXPECT_THAT(app->SetTheme("light"), StartsWith("Could not save settings"));
  EXPECT_EQ(app->SetTheme("Dark"), "gecersiz tema");
  EXPECT_EQ(app->cfgCopy().Theme, "light");
  EXPECT_THAT(shell.requests(), ::testing::Contains("theme dark"));
}

TEST_F(AppSettings, GetConfigNeverShowsTheTokenAndSaveConfigKeepsWhatItMustKeep) {
  make(false);
  ASSERT_EQ(app->SetLanguage("ja"), "");
  ASSERT_EQ(app->SetEnableDeploy(true), "");
  ASSERT_EQ(app->SetToken("qrn_live_secret"), "");
  EXPECT_EQ(app->GetConfig().Token, "");

  Config given;
  given.ServerAddr = "localhost:8443";
  given.Token = "  ";
  given.Language = "zh";
  given.EnableDeploy = false;
  given.LocalURL = " http://localhost:4321 ";
  ASSERT_EQ(app->SaveConfig(given), "");
  const Config now = app->cfgCopy();
  EXPECT_EQ(now.ServerAddr, "tunnel.quarno.io:443");
  EXPECT_EQ(now.Token, "qrn_live_secret");
  EXPECT_EQ(now.Language, "ja");
  EXPECT_TRUE(now.EnableDeploy);
  EXPECT_EQ(now.LocalURL, "http://localhost:4321");
  EXPECT_EQ(*base::json::encode(stored()), *base::json::encode(now));
  i18n::Set("en");
}

TEST_F(AppSettings, LanguageIsCheckedNormalisedAndAppliedAtOnce) {
  make(false);
  EXPECT_EQ(app->SetLanguage("klingon"), "Unsupported language: klingon");
  EXPECT_EQ(app->SetLanguage(" TR_tr "), "");
  EXPECT_EQ(app->GetLanguage().Setting, "tr");
  EXPECT_EQ(app->GetLanguage().Effective, "tr");
  EXPECT_EQ(tm("status.cut"), "bağlantı kesildi");
  EXPECT_EQ(app->SetLanguage(""), "");
  EXPECT_EQ(app->GetLanguage().Setting, "");
  i18n::Set("en");
}

TEST_F(AppSettings, SharePortRefusesBadPortsAndKeepsSixRecentPortsNewestFirst) {
  struct Case {
    std::vector<std::int64_t> before;
    std::int64_t port;
    std::vector<std::int64_t> after;
  };
  const Case cases[] = {
      {{5173, 3000, 8080}, 3000, {3000, 5173, 8080}},
      {{1, 2, 3, 4, 5, 6, 7}, 9, {9, 1, 2, 3, 4, 5}},
      {{}, 65535, {65535}},
      {{1, 1}, 2, {2, 1, 1}},
  };
  make(false);
  for (const auto& c : cases) {
    {
      Config cfg = app->cfgCopy();
      cfg.RecentPorts = c.before;
      app->SaveConfig(cfg);
    }
    // No token: the port is kept, no agent starts.
    EXPECT_EQ(app->SharePort(c.port, false), tm("app.tokenEmpty"));
    EXPECT_EQ(app->cfgCopy().RecentPorts, c.after) << c.port;
    EXPECT_EQ(app->cfgCopy().LastPort, c.port);
    EXPECT_EQ(stored().RecentPorts, c.after);
  }
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}}) {
    EXPECT_EQ(app->SharePort(bad, false), tm("app.badPort")) << bad;
  }
  EXPECT_EQ(app->cfgCopy().LastPort, 2);  // unchanged by the refusals
}

TEST_F(AppSettings, TokensAreTrimmedCheckedForPrefixAndControlCharacters) {
  make();
  struct Case {
    std::string given;
    std::string result;  // empty: accepted
    std::string storedToken;
  };
  const Case cases[] = {
      {"   ", tm("dev.tokenEmpty"), ""},
      {"quarno_live_abc", tm("dev.tokenPrefix"), ""},
      {"QRN_LIVE_abc", tm("dev.tokenPrefix"), ""},
      {"qrn_live_a\x01b", tm("dev.tokenChars"), ""},
      {"  qrn_live_abc  ", "", "qrn_live_abc"},
      {"tlmx_live_", "", "tlmx_live_"},
      {"qrn_live_has inner space", "", "qrn_live_has inner space"},
  };
  for (const auto& c : cases) {
    app->Logout();
    EXPECT_EQ(app->SetToken(c.given), c.result) << c.given;
    EXPECT_EQ(app->cfgCopy().Token, c.storedToken) << c.given;
    EXPECT_EQ(app->IsAuthed(), !c.storedToken.empty());
  }
}

TEST_F(AppSettings, LogoutClearsTokenSignatureAndTakeoverAndSaysAuthChanged) {
  writeFile(userFile(), R"({"server_addr":"127.0.0.1:9","token":"qrn_live_x","svc_token_sig":"0011223344556677"})");
  make();
  ASSERT_TRUE(app->IsAuthed());
  app->Logout();
  EXPECT_FALSE(app->IsAuthed());
  const Config c = stored();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.SvcTokenSig, "");
  EXPECT_THAT(shell.eventNames(), ElementsAre("status", "auth:changed"));
}

TEST_F(AppSettings, SetTokenThatCannotBeSavedStaysInMemoryWithoutConnecting) {
  make();
  breakSaves();
  EXPECT_THAT(app->SetToken("qrn_live_abc"), StartsWith("Could not save settings: "));
  EXPECT_TRUE(app->IsAuthed());
  EXPECT_THAT(shell.eventNames(), ::testing::Not(::testing::Contains("auth:changed")));
}

TEST_F(AppSettings, ServerBaseURLCutsOnlyPort443) {
  make(false);
  const std::pair<std::string, std::string> cases[] = {
      {"tunnel.example:443", "https://tunnel.example"},
      {"tunnel.example:8443", "https://tunnel.example:8443"},
      {" 127.0.0.1:4430 ", "https://127.0.0.1:4430"},
      {"", "https://tunnel.quarno.io"},
  };
  for (const auto& [addr, base] : cases) {
    Config c = app->cfgCopy();
    c.ServerAddr = addr;
    app->SaveConfig(c);
    // SaveConfig fills the default for an empty address; the base does too.
    EXPECT_EQ(app->serverBaseURL(), base) << addr;
  }
}

TEST_F(AppSettings, InstalledServiceOperationsGiveTheirFixedAnswers) {
  make();
  EXPECT_EQ(app->GetInstallInfo(), InstallInfo{});
  EXPECT_EQ(app->RepairService().Error, tm("net.winOnly"));
  EXPECT_FALSE(app->RepairService().OK);
  EXPECT_EQ(app->StartSetup(), tm("net.winOnly"));
  EXPECT_EQ(app->NetTunRelaunchElevated().Error, tm("net.winOnly"));
  EXPECT_EQ(app->NetTunInstallService().Message, tm("net.hintInstallNix"));
}

TEST_F(AppSettings, AutostartWithoutManagerSaysSoAndWithOneFollowsTheEntry) {
  make(false);
  EXPECT_EQ(app->SetAutostart(true), "Autostart is not available on this platform");
  EXPECT_FALSE(app->GetAutostart());
  app.reset();
  deps.autostart = [] { return autostart::managerFor("/opt/quarno/quarno-desktop", "/"); };
  make(false);
  EXPECT_EQ(app->SetAutostart(true), "");
  EXPECT_TRUE(app->GetAutostart());
  EXPECT_EQ(app->SetAutostart(false), "");
  EXPECT_FALSE(app->GetAutostart());
}

}  // namespace
}  // namespace desktop::testing
