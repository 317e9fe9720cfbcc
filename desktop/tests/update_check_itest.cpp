// The update check against the TLS stand-in: the signed manifest, what is
// stored, the release notes, and the background check with its notification.
#include <gmock/gmock.h>

#include "catalogue/catalogue.hpp"
#include "update/update.hpp"
#include "update_support.hpp"
#include "updatesig/updatesig.hpp"

namespace desktop::testing {
namespace {

const std::map<std::string, entry> kLinux = {{"linux/amd64", {"quarno-desktop", std::string(64, 'a'), 10}}};

class UpdateCheck : public UpdateTest {};

TEST_F(UpdateCheck, ManifestOutcomesAndWhatIsStored) {
  make();
  const std::string notes = "https://quarno.io/en/updates?utm_source=desktop";
  serveManifest(manifestText("9.0.0", kLinux));
  UpdateInfo good = app->CheckForUpdate();
  EXPECT_EQ(good, (UpdateInfo{"0.4.7", "9.0.0", true, true, notes, ""}));
  EXPECT_EQ(app->GetUpdateInfo(), good);

  const std::string big = manifestText("9.1.0", kLinux) + std::string(1 << 20, ' ');
  struct Case {
    std::string name;
    std::function<void()> serve;
    UpdateInfo want;
  } cases[] = {
      {"no entry for this platform: available, not appliable",
       [&] {
         serveManifest(manifestText("9.0.1", {{"darwin/amd64", {"x", "y", 1}}}));
       },
       {"0.4.7", "9.0.1", true, false, notes, ""}},
      {"same version: not available",
       [&] { serveManifest(manifestText("0.4.7", kLinux)); },
       {"0.4.7", "0.4.7", false, true, notes, ""}},
      {"missing signature: the signature text, not the HTTP one",
       [&] { srv->removeFileRoute("/bin/desktop.json.sig"); },
       {"0.4.7", "", false, false, notes, tm("upd.sigFail")}},
      {"manifest over 1 MiB is cut, so its signature fails",
       [&] {
         srv->setFileRoute("/bin/desktop.json", {.body = big});
         srv->setFileRoute("/bin/desktop.json.sig", {.body = signWithTestKey(root, big)});
       },
       {"0.4.7", "", false, false, notes, tm("upd.notApplied", updatesig::Describe(updatesig::errNotVerified))}},
      {"signed by another key",
       [&] {
         srv->setFileRoute("/bin/desktop.json", {.body = manifestText("9.2.0", kLinux)});
         srv->setFileRoute("/bin/desktop.json.sig", {.body = std::string(86, 'A') + "==\n"});
       },
       {"0.4.7", "", false, false, notes, tm("upd.notApplied", updatesig::Describe(updatesig::errNotVerified))}},
      {"signed but not a manifest",
       [&] { serveManifest("[1,2]"); },
       {"0.4.7", "", false, false, notes, tm("upd.readFail")}},
      {"signed but a version of the wrong type",
       [&] { serveManifest(R"({"version":7,"files":{}})"); },
       {"0.4.7", "", false, false, notes, tm("upd.readFail")}},
      {"manifest missing",
       [&] { srv->removeFileRoute("/bin/desktop.json"); },
       {"0.4.7", "", false, false, notes, tm("upd.httpFail", 404)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveManifest(manifestText("9.0.0", kLinux));
    c.serve();
    UpdateInfo got = app->CheckForUpdate();
    EXPECT_EQ(got, c.want) << got.Error;
    if (!c.want.Error.empty()) {
      EXPECT_EQ(app->GetUpdateInfo().Latest, good.Latest) << "a failure stores nothing";
    }
    if (c.want.Error.empty()) good = got;
  }

  srv.reset();
  UpdateInfo down = app->CheckForUpdate();
  EXPECT_EQ(down.Error, tm("upd.unreachable"));
  EXPECT_EQ(app->GetUpdateInfo(), good);
}

TEST_F(UpdateCheck, BeforeAnyCheckOnlyTheVersionIsKnown) {
  make();
  EXPECT_EQ(app->GetUpdateInfo(), (UpdateInfo{"0.4.7", "", false, false, "", ""}));
  EXPECT_EQ(app->GetVersion(), "0.4.7");
}

TEST_F(UpdateCheck, ReleaseNotesFollowTheLanguage) {
  make();
  const std::pair<std::string, std::string> cases[] = {
      {"en", "/en/updates"}, {"ja", "/ja/updates"}, {"zh", "/zh/updates"}, {"tr", "/updates"}};
  for (const auto& [lang, path] : cases) {
    i18n::Set(lang);
    shell.clear();
    app->OpenReleaseNotes();
    EXPECT_THAT(shell.requests(), ::testing::ElementsAre("open https://quarno.io" + path + "?utm_source=desktop"));
  }
  i18n::Set("ja");
  serveManifest(manifestText("9.0.0", kLinux));
  EXPECT_EQ(app->CheckForUpdate().NotesURL, "https://quarno.io/ja/updates?utm_source=desktop");
  i18n::Set("tr");
  EXPECT_EQ(app->GetUpdateInfo().NotesURL, "https://quarno.io/updates?utm_source=desktop");
}

TEST_F(UpdateCheck, UpdateBaseDropsTheDefaultPortOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://tunnel.quarno.io"},
      {"localhost:8443", "https://tunnel.quarno.io"},
      {"example.net:443", "https://example.net"},
      {"example.net:4443", "https://example.net:4443"},
      {"x:443", "https://x"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(updateBaseFor(addr), want) << addr;
}

TEST_F(UpdateCheck, BackgroundChecksAnnounceEachVersionOnce) {
  deps.timings.UpdateFirstCheck = 10ms;
  deps.timings.UpdateEvery = 60ms;
  deps.timings.UpdateJitter = 1ms;
  srv->setFileRoute("/bin/desktop.json", {.status = 503});
  make();
  // A failing check is only logged.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(shell.eventNames(), ::testing::Not(::testing::Contains("update:available")));

  auto availableIn = [](const std::vector<RecordingShell::Event>& all) {
    return std::ranges::count_if(all, [](const auto& e) { return e.name == "update:available"; });
  };
  serveManifest(manifestText("9.0.0", kLinux));
  ASSERT_TRUE(shell.waitEvents([&](const auto& all) { return availableIn(all) >= 3; }));
  ASSERT_TRUE(notes.waitCount(1));
  serveManifest(manifestText("9.1.0", kLinux));
  ASSERT_TRUE(notes.waitCount(2));
  const auto seen = availableIn(shell.events());
  ASSERT_TRUE(shell.waitEvents([&](const auto& all) { return availableIn(all) >= seen + 3; }));
  std::lock_guard lock(notes.mu);
  EXPECT_THAT(notes.titles, ::testing::ElementsAre("Quarno update available", "Quarno update available"));
  EXPECT_THAT(notes.bodies, ::testing::ElementsAre("Version 9.0.0 is ready (you have 0.4.7). Update from Settings.",
                                                   "Version 9.1.0 is ready (you have 0.4.7). Update from Settings."));
  EXPECT_EQ(notes.ids.size(), 2u);
}

TEST_F(UpdateCheck, BackgroundEventCarriesTheCheckEvenWithoutUpdate) {
  deps.timings.UpdateFirstCheck = 10ms;
  deps.timings.UpdateEvery = 1h;
  serveManifest(manifestText("0.4.7", kLinux));
  make();
  ASSERT_TRUE(shell.waitEvent("update:available"));
  for (const auto& e : shell.events()) {
    if (e.name != "update:available") continue;
    EXPECT_EQ(e.json(),
              boost::json::parse(R"({"current":"0.4.7","latest":"0.4.7","available":false,)"
                                 R"("can_apply":true,"notes_url":"https://quarno.io/en/updates?utm_source=desktop"})"));
  }
  EXPECT_FALSE(notes.waitCount(1, 100ms));
}

}  // namespace
}  // namespace desktop::testing
