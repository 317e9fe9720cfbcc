// Installed mode on a platform without it: the operator identifier check,
// the permission patch that can never reach a helper, the permission switch
// path, and the token hand-over file.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "app_support.hpp"
#include "catalogue/catalogue.hpp"

namespace desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST(ValidOperatorSID, AcceptsOnlyTheAccountFormsAndTrims) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  S-1-5-21-1004336348-1177238915-682003330-512 \t", "S-1-5-21-1004336348-1177238915-682003330-512"},
      {"S-1-12-1-11-22", "S-1-12-1-11-22"},
      {"S-1-5-21-1004336348", ""},         // one number after the prefix
      {"S-1-5-18-1-2", ""},                // another authority
      {"S-1-5-21-1-2-3-4-5-6-7", ""},      // seven numbers
      {"S-1-5-21-12345678901-2", ""},      // eleven digits
      {"S-1-5-21-1-2\nS-1-5-21-1-2", ""},  // two lines
  };
  for (const auto& c : cases) EXPECT_EQ(validOperatorSID(c.in), c.out) << c.in;
}

class InstalledMode : public AppTest {
 protected:
  std::filesystem::path handoff() const { return root / "cache" / "quarno"; }
};

TEST_F(InstalledMode, ThePatchIsCheckedWrittenAndRemovedBeforeTheElevationFails) {
  struct Case {
    PermChanges changes;
    std::string error;
  };
  const Case cases[] = {
      {{}, "bos izin degisikligi"},
      {{{"enable_terminal", true}, {"enable_shell", false}}, "bilinmeyen izin anahtari: enable_shell"},
      {{{"enable_screen", false}, {"enable_deploy", true}}, tm("net.elevUnsupported")},
  };
  for (const auto& c : cases) {
    auto got = realApplySvcPerms(c.changes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Only the last case got as far as the file: its folder is there, empty.
  ASSERT_TRUE(std::filesystem::is_directory(handoff()));
  EXPECT_EQ(modeOf(handoff().string()), 0700u);
  EXPECT_THAT(listing(handoff()), IsEmpty());
}

TEST_F(InstalledMode, TheFolderIsOursOrNotUsed) {
  // A link in the place of the folder is not followed.
  std::filesystem::create_directories(root / "cache");
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_symlink(root / "elsewhere", handoff());
  EXPECT_FALSE(handoffDir());
  std::filesystem::remove(handoff());

  // Without a cache folder: a name of our own under TMPDIR.
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  auto dir = handoffDir();
  ::setenv("HOME", savedHome.c_str(), 1);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (root / "tmp" / ("quarno-" + std::to_string(::geteuid()))).string());
  EXPECT_EQ(modeOf(*dir), 0700u);
}

TEST_F(InstalledMode, OnlyChangedSwitchesAreSentAndASuccessReachesTheSettings) {
  std::vector<PermChanges> sent;
  const auto savedApply = applySvcPerms;
  base::Result<void> answer = base::fail("onay yok");
  applySvcPerms = [&](const PermChanges& c) -> base::Result<void> {
    sent.push_back(c);
    return answer;
  };
  writeFile(userFile(), R"({"server_addr":"127.0.0.1:9","insecure":true,"no_screen":true})");
  make(false);  // no detection loop: every detection below is the switch's
  EXPECT_FALSE(app->permBaseline().fromService);

  // Terminal on and screen off are the baseline already.
  EXPECT_EQ(app->setServicePerms({{"enable_terminal", true}, {"enable_screen", false}}), "");
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_EQ(app->setServicePerms({{"enable_terminal", true}, {"enable_deploy", true}}),
            tm("perm.applyFail", "onay yok"));
  ASSERT_THAT(sent, ElementsAre(PermChanges{{"enable_deploy", true}}));
  EXPECT_FALSE(app->GetConfig().EnableDeploy) << "a failure changes no setting";

  answer = {};
  EXPECT_EQ(app->setServicePerms({{"enable_screen", true}, {"enable_deploy", true}}), "");
  EXPECT_EQ(sent.back(), (PermChanges{{"enable_deploy", true}, {"enable_screen", true}}));
  EXPECT_FALSE(app->GetConfig().NoScreen);
  EXPECT_TRUE(app->GetConfig().EnableDeploy);
  EXPECT_THAT(readFile(userFile()), ::testing::HasSubstr(R"("enable_deploy": true)"));
  EXPECT_EQ(detections.load(), 1);
  applySvcPerms = savedApply;
}

TEST_F(InstalledMode, AnInstalledBuildNeverTakesOverAndTakesItsBaselineFromTheService) {
  const auto savedMode = installedMode;
  installedMode = [] { return true; };
  deps.detectService = [this] {
    ++detections;
    ServiceState s;
    s.Found = s.Service = s.ScreenCap = true;
    return s;
  };
  make(false);
  EXPECT_EQ(app->TakeOver(), tm("svc.noTakeover"));
  EXPECT_EQ(detections.load(), 0) << "the refusal comes before any detection";
  EXPECT_FALSE(app->GetServiceState().Takeover);
  const auto fromService = app->permBaseline();
  EXPECT_TRUE(fromService.fromService);
  EXPECT_FALSE(fromService.terminal);
  EXPECT_TRUE(fromService.screen);
  installedMode = savedMode;
  EXPECT_FALSE(app->permBaseline().fromService);
  EXPECT_EQ(app->TakeOver(), tm("app.tokenEmpty")) << "the ordinary path: takeover, tick, connect";
  EXPECT_TRUE(app->GetServiceState().Takeover);
}

TEST_F(InstalledMode, TheTokenFileIsOwnerOnlyAndGoesWhenItsTimeIsUp) {
  deps.timings.TokenFileLife = 200ms;
  make();
  auto path = app->writeInstallTokenFile("qrn_live_handoff");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_THAT(std::filesystem::path(*path).filename().string(), MatchesRegex("svc-token-[0-9a-f]{24}"));
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), handoff());
  EXPECT_EQ(readFile(*path), "qrn_live_handoff");
  EXPECT_EQ(modeOf(*path), 0600u);
  for (int i = 0; i < 100 && exists(*path); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(exists(*path));

  // One whose time has not come goes with App.
  deps.timings.TokenFileLife = 1h;
  make();
  path = app->writeInstallTokenFile("qrn_live_handoff");
  ASSERT_TRUE(path);
  app.reset();
  EXPECT_FALSE(exists(*path));
}

}  // namespace
}  // namespace desktop::testing
