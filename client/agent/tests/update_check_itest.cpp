// A forced update check against the stand-in service: every way it can
// refuse leaves the installed executable byte for byte as it was and no
// download behind; the one way it succeeds swaps the file and writes the marker.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>

#include "agent/update_testing.hpp"
#include "core_itest_util.hpp"
#include "fixtures/test_ca.hpp"
#include "i18n/i18n.hpp"
#include "update_test_util.hpp"

namespace agent::testing {
namespace {

constexpr std::string_view kInstalled = "installed executable 1.0.0";
constexpr std::string_view kNew = "new executable 1.1.0";

class UpdateCheck : public ::testing::Test {
 public:
  void SetUp() override {
    key = signingKey::make();
    ASSERT_TRUE(key);
    auto d = fixtures::TempDir::create("quarno-upd");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    exe = (dir->path() / "quarno").string();
    writeAll(exe, kInstalled);
    fs::permissions(exe, fs::perms(0755));
    srv = startServer();
    ASSERT_TRUE(srv);
  }

  // The manifest signed with the test key (or with `signature`).
  void publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
    srv->setFileRoute("/bin/manifest.json", {.body = manifest});
    srv->setFileRoute("/bin/manifest.json.sig", {.body = signature ? *signature : key->sign(manifest)});
  }
  // A manifest of 1.1.0 for this platform naming "quarno-1.1.0" with `digest`.
  void publishNew(std::string digest) {
    publish(manifestText("1.1.0", {{"linux/amd64", {"quarno-1.1.0", std::move(digest)}}}));
  }
  void serveNew(service::FileRoute route = {.body = std::string(kNew)}) {
    srv->setFileRoute("/bin/quarno-1.1.0", std::move(route));
  }

  std::unique_ptr<Agent> makeAgent(std::string version = "1.0.0", std::string appKind = "agent") {
    Options o = optionsFor(*srv);
    o.Version = std::move(version);
    o.AppKind = std::move(appKind);
    o.timings.UpdateFetch = 2s;
    o.timings.UpdateDownload = download;
    base::LoggerOptions lo;
    lo.sink = logs;
    lo.level = std::make_shared<base::LevelVar>(base::Level::Debug);
    o.Log = base::Logger(lo);
    auto a = std::make_unique<Agent>(std::move(o));
    SetUpdateTestHooks(
        *a,
        {.keys = std::vector{key->publicKey()}, .exePath = exe, .restart = [this](const std::string&) { ++restarts; }});
    return a;
  }

  bool logged(std::string_view part) const { return !logs->linesWith(part).empty(); }

  std::optional<signingKey> key;
  std::optional<fixtures::TempDir> dir;
  std::string exe;
  std::unique_ptr<service::Server> srv;
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  base::Duration download = 5s;
  int restarts = 0;
};

struct refusal {
  const char* name;
  std::function<void(UpdateCheck&)> setup;
  std::string err;  // the forced check's error; empty: none
  std::string log;  // a log line holding this
  std::string version = "1.0.0";
  std::string appKind = "agent";
  bool uptodate = false;  // the result text is "upd.uptodate"
  std::string notLogged{};
};

class UpdateRefusal : public UpdateCheck, public ::testing::WithParamInterface<refusal> {};

TEST_P(UpdateRefusal, LeavesTheExecutableAndNoDownload) {
  const auto& c = GetParam();
  c.setup(*this);
  const auto before = folderNames(dir->path());
  auto a = makeAgent(c.version, c.appKind);
  auto r = a->CheckUpdateQuiet(base::Context::background());
  if (c.err.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.uptodate ? i18n::T("upd.uptodate", c.version) : std::string());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.err.size()), c.err) << r.error().text();
  }
  if (!c.log.empty()) {
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  if (!c.notLogged.empty()) {
    EXPECT_FALSE(logged(c.notLogged)) << c.notLogged;
  }
  EXPECT_EQ(readAll(exe), kInstalled);
  EXPECT_EQ(folderNames(dir->path()), before);
  EXPECT_EQ(restarts, 0);
}

const std::string kSigErr = "surum bilgisi alinamadi: guncelleme imzasi: ";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRefusal,
    ::testing::Values(
        refusal{"signed_by_another_key",
                [](UpdateCheck& f) {
                  auto other = signingKey::make();
                  const std::string m = manifestText("1.1.0", {});
                  f.publish(m, other->sign(m));
                },
                kSigErr + "guncelleme imzasi dogrulanamadi (imza dogrulanamadi)", "guncelleme reddedildi"},
        refusal{"signature_404",
                [](UpdateCheck& f) { f.srv->setFileRoute("/bin/manifest.json", {.body = manifestText("1.1.0", {})}); },
                kSigErr + "imza dosyasi alinamadi: /bin/manifest.json.sig http 404", "guncelleme reddedildi"},
        refusal{"signature_not_base64",
                [](UpdateCheck& f) { f.publish(manifestText("1.1.0", {}), "not base64 at all\n"); },
                kSigErr + "guncelleme imzasi dogrulanamadi (imza dosyasi gecersiz)", "guncelleme reddedildi"},
        // Signed over all of it, but only the first MiB is read.
        refusal{"manifest_over_1MiB",
                [](UpdateCheck& f) {
                  std::string m = manifestText("1.1.0", {});
                  m.append((1u << 20) + 1 - m.size(), ' ');
                  f.publish(m);
                },
                kSigErr + "guncelleme imzasi dogrulanamadi (imza dogrulanamadi)", "guncelleme reddedildi"},
        refusal{"manifest_404", [](UpdateCheck&) {}, "surum bilgisi alinamadi: /bin/manifest.json http 404",
                "guncelleme: manifest alinamadi"},
        refusal{"manifest_not_json", [](UpdateCheck& f) { f.publish("{\"version\": "); },
                "surum bilgisi alinamadi: ", "guncelleme: manifest alinamadi"},
        refusal{"manifest_wrong_types", [](UpdateCheck& f) { f.publish(R"({"version":5,"files":[]})"); },
                "surum bilgisi alinamadi: ", "guncelleme: manifest alinamadi"},
        refusal{"same_version", [](UpdateCheck& f) { f.publish(manifestText("1.0.0", {})); }, "", "", "1.0.0", "agent",
                true, "downgrade"},
        refusal{"older_version", [](UpdateCheck& f) { f.publish(manifestText("0.9.9", {})); }, "",
                "reddedildi (downgrade engeli)", "1.0.0", "agent", true},
        refusal{"empty_version", [](UpdateCheck& f) { f.publish(manifestText("", {})); }, "", "", "1.0.0", "agent",
                true, "downgrade"},
        refusal{"no_entry_for_this_platform",
                [](UpdateCheck& f) {
                  f.publish(manifestText("1.1.0", {{"darwin/amd64", {"quarno-mac", sha256Hex(kNew)}}}));
                  f.serveNew();
                },
                "", "guncelleme: bu platform icin ikili yok"},
        refusal{"name_leaves_bin",
                [](UpdateCheck& f) {
                  f.publish(manifestText("1.1.0", {{"linux/amd64", {"../quarno", "00"}}}));
                },
                "", "guncelleme: gecersiz ikili adi"},
        refusal{"upper_case_digest",
                [](UpdateCheck& f) {
                  std::string d = sha256Hex(kNew);
                  for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  f.publishNew(d);
                  f.serveNew();
                },
                "indirilen dosya dogrulanamadi (sha256)", "guncelleme: sha256 uyusmuyor, iptal"},
        refusal{"download_404", [](UpdateCheck& f) { f.publishNew(sha256Hex(kNew)); },
                "indirme basarisiz: indirme http 404", "guncelleme: indirme basarisiz"},
        refusal{"download_interrupted",
                [](UpdateCheck& f) {
                  f.publishNew(sha256Hex(std::string(100000, 'x')));
                  f.serveNew({.body = std::string(100000, 'x'), .cutAfter = 5000});
                },
                "indirme basarisiz: ", "guncelleme: indirme basarisiz"},
        refusal{"download_stalled",
                [](UpdateCheck& f) {
                  f.download = 400ms;
                  f.publishNew(sha256Hex(std::string(100000, 'x')));
                  f.serveNew({.body = std::string(100000, 'x'), .stallAfter = 5000});
                },
                "indirme basarisiz: ", "guncelleme: indirme basarisiz"},
        refusal{"rolled_back_before",
                [](UpdateCheck& f) {
                  writeAll(f.exe + ".upd-bad", "1.1.0\n");
                  f.publishNew(sha256Hex(kNew));
                  f.serveNew();
                },
                "", "guncelleme atlandi: bu surum daha once geri alindi"},
        refusal{"development_build", [](UpdateCheck& f) { f.publishNew(sha256Hex(kNew)); },
                "gelistirme surumu (\"dev\") guncellenmez", "", "dev"},
        refusal{"inside_the_desktop", [](UpdateCheck& f) { f.publishNew(sha256Hex(kNew)); }, "", "", "1.0.0",
                "desktop"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCheck, ACliEntryWithoutANameFallsBackToThePlatformEntry) {
  publish(
      manifestText("1.1.0", {{"linux/amd64+cli", {"", sha256Hex(kNew)}}, {"linux/amd64", {"quarno-plain", "0000"}}}));
  srv->setFileRoute("/bin/quarno-plain", {.body = std::string(kNew)});
  auto r = makeAgent()->CheckUpdateQuiet(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "indirilen dosya dogrulanamadi (sha256)");
  EXPECT_EQ(srv->fileRequests("/bin/quarno-plain"), 1);
  EXPECT_EQ(readAll(exe), kInstalled);

  // Named, the command-line build's entry wins.
  publish(
      manifestText("1.1.0", {{"linux/amd64+cli", {"quarno-cli", "0000"}}, {"linux/amd64", {"quarno-plain", "0000"}}}));
  srv->setFileRoute("/bin/quarno-cli", {.body = std::string(kNew)});
  (void)makeAgent()->CheckUpdateQuiet(base::Context::background());
  EXPECT_EQ(srv->fileRequests("/bin/quarno-cli"), 1);
  EXPECT_EQ(srv->fileRequests("/bin/quarno-plain"), 1);
}

TEST_F(UpdateCheck, AForcedUpdateSwapsWritesTheMarkerAndDoesNotRestart) {
  publishNew(sha256Hex(kNew));
  serveNew();
  writeAll(exe + ".upd-bad", "0.9.0");
  auto r = makeAgent()->CheckUpdateQuiet(base::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, i18n::T("upd.updated", "1.0.0", "1.1.0"));
  EXPECT_EQ(readAll(exe), kNew);
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(readAll(exe + ".old"), kInstalled);
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno", "quarno.old", "quarno.upd"}));
  EXPECT_EQ(fs::status(exe + ".upd").permissions(), fs::perms(0600));
  const std::string marker = readAll(exe + ".upd");
  const std::regex want(R"(\{"from":"1\.0\.0","to":"1\.1\.0","old_path":"[^"]+/quarno\.old","attempts":0,)"
                        R"("at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})");
  EXPECT_TRUE(std::regex_match(marker, want)) << marker;
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(logged("guncelleme uygulandi, yeniden baslatiliyor"));
}

TEST_F(UpdateCheck, TrustsTheCAFileOverHTTPS) {
  auto ca = fixtures::TestCA::create();
  ASSERT_TRUE(ca);
  auto leaf = ca->issueServer();
  ASSERT_TRUE(leaf);
  service::Options so;
  so.tlsCertPem = leaf->certPem;
  so.tlsKeyPem = leaf->keyPem;
  srv = startServer(so);
  ASSERT_TRUE(srv);
  publish(manifestText("1.0.0", {}));
  writeAll(dir->path() / "ca.crt", ca->certPem());

  Options o = optionsFor(*srv);
  ASSERT_FALSE(o.Insecure);
  o.Version = "1.0.0";
  o.CACertPath = (dir->path() / "ca.crt").string();
  Agent a(std::move(o));
  SetUpdateTestHooks(a, {.keys = std::vector{key->publicKey()}, .exePath = exe});
  auto r = a.CheckUpdateQuiet(base::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, i18n::T("upd.uptodate", "1.0.0"));

  // Without it the system roots apply, which do not know the test CA.
  Options plain = optionsFor(*srv);
  plain.Version = "1.0.0";
  Agent b(std::move(plain));
  SetUpdateTestHooks(b, {.keys = std::vector{key->publicKey()}, .exePath = exe});
  auto refused = b.CheckUpdateQuiet(base::Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().substr(0, 25), "surum bilgisi alinamadi: ");
}

// The largest download is taken and one byte more is not; the body streams
// to disk, so memory stays flat.
TEST_F(UpdateCheck, TheDownloadLimitIs200MiB) {
  struct sizeCase {
    std::uint64_t size;
    std::string err;
  };
  const sizeCase cases[] = {
      {200ull << 20, "indirilen dosya dogrulanamadi (sha256)"},  // taken whole, then the digest differs
      {(200ull << 20) + 1, "indirme basarisiz: indirme boyut siniri asildi (209715200 bayt)"},
  };
  download = 120s;
  for (const auto& c : cases) {
    const fs::path sparse = dir->path() / "served.bin";
    { std::ofstream out(sparse, std::ios::binary | std::ios::trunc); }
    fs::resize_file(sparse, c.size);
    publishNew("0000");
    serveNew({.file = sparse.string()});
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    auto r = makeAgent()->CheckUpdateQuiet(base::Context::background());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    fs::remove(sparse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_EQ(readAll(exe), kInstalled);
    EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno"}));
    // Peak resident memory may not grow by anything near the file's size.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
    RecordProperty("download_" + std::to_string(c.size) + "_ms", static_cast<int>(took.count()));
    RecordProperty("download_" + std::to_string(c.size) + "_peak_rss_kib", static_cast<int>(after.ru_maxrss));
  }
}

}  // namespace
}  // namespace agent::testing
