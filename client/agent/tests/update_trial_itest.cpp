// A running agent and its self-update: the trial of a new version at start
// (attempts, roll-back, the watch), the confirmation by a handshake, and the
// automatic check that the service's signal starts. The restart is recorded,
// not made: these agents run inside the test process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/update_testing.hpp"
#include "core_itest_util.hpp"
#include "update_test_util.hpp"

namespace agent::testing {
namespace {

constexpr std::string_view kOld = "executable 1.0.0";
constexpr std::string_view kNew = "executable 1.1.0";

// An install of 1.1.0 swapped in over 1.0.0, as an apply leaves it.
class UpdateTrial : public ::testing::Test {
 public:
  void SetUp() override {
    auto d = fixtures::TempDir::create("quarno-trial");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    exe = (dir->path() / "quarno").string();
    writeAll(exe, kNew);
    writeAll(exe + ".old", kOld);
    srv = startServer();
    ASSERT_TRUE(srv);
  }

  void writeMarker(std::string_view to, int attempts) {
    writeAll(exe + ".upd", R"({"from":"1.0.0","to":")" + std::string(to) + R"(","old_path":")" + exe +
                               R"(.old","attempts":)" + std::to_string(attempts) + R"(,"at":"2026-01-02T03:04:05Z"})");
  }

  // Runs an agent of `version` on the stand-in; restarts are counted with
  // the stand-in's TCP connections at that moment.
  std::unique_ptr<runningAgent> run(std::string version, std::function<void(Options&)> tweak = {}) {
    Options o = optionsFor(*srv);
    o.Version = std::move(version);
    o.AppKind = "agent";
    o.NoAutoUpdate = true;
    o.timings.UpdateWatch = 300ms;
    o.timings.UpdateFetch = 2s;
    if (tweak) tweak(o);
    return std::make_unique<runningAgent>(std::move(o), [this](Agent& a) {
      SetUpdateTestHooks(a, {.keys = {},
                             .exePath = exe,
                             .sessions = [this] { return sessions.load(); },
                             .afterWatch = {},
                             .restart =
                                 [this](const std::string& path) {
                                   EXPECT_EQ(path, exe);
                                   dialsAtRestart.store(srv->tcpConnectionCount());
                                   restarts.fetch_add(1);
                                 }});
    });
  }

  // 1.0.0 installed alone, 1.1.0 signed with a key of the test's own on the stand-in.
  std::optional<signingKey> serveUpdate() {
    fs::remove(exe + ".old");
    writeAll(exe, kOld);
    auto key = signingKey::make();
    if (!key) return std::nullopt;
    const std::string manifest = manifestText("1.1.0", {{"linux/amd64", {"quarno-1.1.0", sha256Hex(kNew)}}});
    srv->setFileRoute("/bin/manifest.json", {.body = manifest});
    srv->setFileRoute("/bin/manifest.json.sig", {.body = key->sign(manifest)});
    srv->setFileRoute("/bin/quarno-1.1.0", {.body = std::string(kNew)});
    return key;
  }
  // 1.0.0 with automatic checks that only the service's signal starts.
  std::unique_ptr<runningAgent> runUpdating() {
    return run("1.0.0", [](Options& o) {
      o.NoAutoUpdate = false;
      o.timings.UpdateFirst = 1h;
      o.timings.UpdateIdlePoll = 30ms;
      o.timings.UpdateIdleMax = 600ms;
    });
  }

  bool awaitRestart(std::chrono::milliseconds timeout = 5s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (restarts.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return restarts.load() > 0;
  }

  static std::vector<std::string> disconnects(runningAgent& a) {
    std::vector<std::string> out;
    for (const auto& d : a.agent().StatusInfo().Disconnects) out.push_back(d.Reason);
    return out;
  }

  std::optional<fixtures::TempDir> dir;
  std::string exe;
  std::unique_ptr<service::Server> srv;
  std::atomic<int> restarts{0};
  std::atomic<int> dialsAtRestart{-1};
  std::atomic<std::int64_t> sessions{0};
};

TEST_F(UpdateTrial, TheThirdUnconfirmedStartRollsBackBeforeAnyDial) {
  writeMarker("1.1.0", 2);
  srv->forceBehaviour(service::UpgradeBehaviour::Silent, 100);
  auto a = run("1.1.0");
  ASSERT_TRUE(awaitRestart());
  EXPECT_EQ(dialsAtRestart.load(), 0);
  EXPECT_EQ(readAll(exe), kOld);
  EXPECT_EQ(readAll(exe + ".upd-bad"), "1.1.0");
  EXPECT_EQ(fs::status(exe + ".upd-bad").permissions(), fs::perms(0600));
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno", "quarno.upd-bad"}));
  EXPECT_TRUE(a->awaitLog("yeni surum onaylanmadan tekrar tekrar basladi, eski surume donuluyor"));
  EXPECT_TRUE(a->awaitLog("guncelleme geri alindi"));
  EXPECT_EQ(disconnects(*a), std::vector<std::string>{"guncelleme geri alindi: 1.1.0 -> 1.0.0"});
  a->stop();

  // Every later start of the old version notes it again.
  auto again = run("1.0.0");
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (disconnects(*again).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(disconnects(*again), std::vector<std::string>{"guncelleme geri alindi: 1.1.0 -> 1.0.0"});
}

struct startCase {
  const char* name;
  std::string marker;   // the marker file's content; empty: none
  std::string badFile;  // exe.upd-bad; empty: none
  std::string version;  // of the running agent
  bool markerStays;
  std::string markerAfter;  // when it stays: its content, when rewritten; empty: unchanged
  std::vector<std::string> disconnects;
};

class UpdateStart : public UpdateTrial, public ::testing::WithParamInterface<startCase> {};

TEST_P(UpdateStart, TheWatchAtStartReadsTheSideFiles) {
  const auto& c = GetParam();
  if (!c.marker.empty()) writeAll(exe + ".upd", c.marker);
  if (!c.badFile.empty()) writeAll(exe + ".upd-bad", c.badFile);
  srv->forceBehaviour(service::UpgradeBehaviour::Silent, 100);
  std::atomic<bool> watched{false};
  Options o = optionsFor(*srv);
  o.Version = c.version;
  o.AppKind = "agent";
  o.NoAutoUpdate = true;
  runningAgent a(std::move(o), [&](Agent& ag) {
    SetUpdateTestHooks(ag, {.exePath = exe,
                            .afterWatch = [&] { watched = true; },
                            .restart = [&](const std::string&) { restarts.fetch_add(1); }});
  });
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!watched && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(watched);
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(readAll(exe), kNew);
  EXPECT_EQ(fs::exists(exe + ".upd"), c.markerStays);
  if (c.markerStays) {
    EXPECT_EQ(readAll(exe + ".upd"), c.markerAfter.empty() ? c.marker : c.markerAfter);
  }
  EXPECT_EQ(disconnects(a), c.disconnects);
}

const std::string kMarker11 = R"({"from":"1.0.0","to":"1.1.0","old_path":"","attempts":0,"at":"2026-01-02T03:04:05Z"})";
const std::string kMarker11Once =
    R"({"from":"1.0.0","to":"1.1.0","old_path":"","attempts":1,"at":"2026-01-02T03:04:05Z"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStart,
    ::testing::Values(startCase{"first_start_counts_one", kMarker11, "", "1.1.0", true, kMarker11Once, {}},
                      startCase{"marker_of_another_version_is_removed", kMarker11, "", "1.2.0", false, "", {}},
                      // Not valid: neither counted nor removed; the roll-back file speaks instead.
                      startCase{"marker_without_to",
                                R"({"from":"1.0.0","attempts":1})",
                                "0.9.0\n",
                                "1.1.0",
                                true,
                                "",
                                {"guncelleme geri alindi: 0.9.0 -> 1.1.0"}},
                      startCase{"empty_marker", " ", "", "1.1.0", true, "", {}},
                      startCase{"marker_not_json", "{\"to\":", "", "1.1.0", true, "", {}},
                      startCase{
                          "marker_with_wrong_types", R"({"to":"1.1.0","attempts":"two"})", "", "1.1.0", true, "", {}},
                      startCase{"huge_marker", kMarker11 + std::string(100000, ' '), "", "1.1.0", true, "", {}},
                      startCase{"development_build_ignores_both", kMarker11, "1.1.0", "dev", true, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTrial, AVersionThatNeverConnectsIsRolledBackOnlyWhileTheServiceAnswers) {
  writeMarker("1.1.0", 0);
  service::HandshakeScript silent;
  silent.mode = service::HandshakeScript::Mode::Silent;
  srv->setHandshake(silent);
  // The manifest does not answer: the watch ends without judging.
  srv->setFileRoute("/bin/manifest.json", {.status = 503});
  {
    auto a = run("1.1.0");
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (srv->fileRequests("/bin/manifest.json") == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(srv->fileRequests("/bin/manifest.json"), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_NE(readAll(exe + ".upd").find("\"attempts\":1,"), std::string::npos);
    EXPECT_EQ(readAll(exe), kNew);
  }
  // It answers: rolled back by the watch.
  srv->setFileRoute("/bin/manifest.json", {.body = "{}"});
  auto a = run("1.1.0");
  ASSERT_TRUE(awaitRestart());
  EXPECT_TRUE(a->awaitLog("yeni surum sunucuya baglanamadi (sunucu erisilebilir), eski surume donuluyor"));
  EXPECT_EQ(readAll(exe), kOld);
  EXPECT_EQ(readAll(exe + ".upd-bad"), "1.1.0");
  EXPECT_FALSE(fs::exists(exe + ".upd"));
}

TEST_F(UpdateTrial, AHandshakeConfirmsAndTheWatchThenLeavesItBe) {
  writeMarker("1.1.0", 0);
  srv->setFileRoute("/bin/manifest.json", {.body = "{}"});
  auto a = run("1.1.0");
  ASSERT_TRUE(a->awaitState(StateConnected, 10s));
  ASSERT_TRUE(a->awaitLog("guncelleme onaylandi"));
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno"}));
  std::this_thread::sleep_for(600ms);  // past the watch
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(readAll(exe), kNew);
}

TEST_F(UpdateTrial, ARollBackWithoutTheOldExecutableKeepsTheNewOne) {
  writeMarker("1.1.0", 2);
  fs::remove(exe + ".old");
  auto a = run("1.1.0");
  ASSERT_TRUE(a->awaitLog("geri alma: eski ikili yok"));
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(readAll(exe), kNew);
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno"}));
}

// The service's signal starts an automatic check: it waits while sessions
// are open (at most the idle limit), a second signal meanwhile does nothing,
// and the swap ends in a restart with the download gone.
TEST_F(UpdateTrial, ASignalledUpdateWaitsForIdleAndRestarts) {
  auto key = serveUpdate();
  ASSERT_TRUE(key);
  sessions = 1;
  auto a = runUpdating();
  SetUpdateTestHooks(a->agent(), {.keys = std::vector{key->publicKey()},
                                  .exePath = exe,
                                  .sessions = [this] { return sessions.load(); },
                                  .restart = [this](const std::string&) { restarts.fetch_add(1); }});
  ASSERT_TRUE(a->awaitState(StateConnected, 10s));
  auto conn = srv->awaitConnection(5000ms);
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn->sendText(R"({"type":"update_available"})"));
  ASSERT_TRUE(a->awaitLog("guncelleme ertelendi: aktif terminal/ekran/dosya oturumu var"));
  ASSERT_TRUE(conn->sendText(R"({"type":"update_available"})"));
  ASSERT_TRUE(awaitRestart());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms) << "went ahead before the idle limit";
  EXPECT_EQ(a->logLinesWith("guncelleme ertelendi").size(), 1u);
  EXPECT_EQ(a->logLinesWith("sunucu guncelleme sinyali gonderdi").size(), 2u);
  EXPECT_EQ(srv->fileRequests("/bin/manifest.json"), 1);
  EXPECT_EQ(readAll(exe), kNew);
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno", "quarno.old", "quarno.upd"}));
}

// The download is checked when it arrives, then waits for idle sessions; a
// file changed during that wait is refused at the swap.
TEST_F(UpdateTrial, ADownloadChangedWhileWaitingForIdleIsNotInstalled) {
  auto key = serveUpdate();
  ASSERT_TRUE(key);
  auto a = runUpdating();
  std::atomic<bool> changed{false};
  SetUpdateTestHooks(a->agent(), {.keys = std::vector{key->publicKey()},
                                  .exePath = exe,
                                  .sessions =
                                      [this, &changed] {
                                        for (const auto& name : folderNames(dir->path())) {
                                          if (name.starts_with(".quarno-upd-") && !changed.exchange(true)) {
                                            writeAll(dir->path() / name, "not what the manifest signed");
                                          }
                                        }
                                        return std::int64_t{0};
                                      },
                                  .restart = [this](const std::string&) { restarts.fetch_add(1); }});
  ASSERT_TRUE(a->awaitState(StateConnected, 10s));
  auto conn = srv->awaitConnection(5000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->sendText(R"({"type":"update_available"})"));
  ASSERT_TRUE(a->awaitLog("guncelleme: uygulanamadi"));
  EXPECT_TRUE(changed.load());
  const auto failed = a->logLinesWith("guncelleme: uygulanamadi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("sha256 uyusmuyor: beklenen " + sha256Hex(kNew)), std::string::npos) << failed[0];
  EXPECT_EQ(readAll(exe), kOld);
  EXPECT_EQ(restarts.load(), 0);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (folderNames(dir->path()).size() > 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno"})) << "no marker, no old copy, no download";
}

// A restart whose exec fails ends the process with status 1, so that a
// service manager that restarts on failure starts the executable in place.
TEST_F(UpdateTrial, AFailedRestartExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeMarker("1.1.0", 2);
  fs::permissions(exe + ".old", fs::perms(0644));  // what comes back cannot run
  EXPECT_EXIT(
      {
        Options o = optionsFor(*srv);
        o.Version = "1.1.0";
        o.NoAutoUpdate = true;
        base::LoggerOptions lo;
        lo.sink = base::stderrSink();
        o.Log = base::Logger(lo);
        Agent a(std::move(o));
        SetUpdateTestHooks(a, {.exePath = exe});
        (void)a.Run(base::Context::background());
      },
      ::testing::ExitedWithCode(1), "restart: exec basarisiz");
}

}  // namespace
}  // namespace agent::testing
