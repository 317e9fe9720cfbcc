// The pieces of the self-update that need no service: the apply and its
// marker, putting the old executable back, and this build's entry and path
// in a manifest.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "selfexe/replace.hpp"
#include "update/manifest.hpp"
#include "update/updater.hpp"
#include "update_test_util.hpp"

namespace agent::testing {
namespace {

class SwapBack : public ::testing::Test {
 public:
  void SetUp() override {
    auto d = fixtures::TempDir::create("quarno-swap");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    exe = (dir->path() / "quarno").string();
    writeAll(exe, "rejected");
    writeAll(exe + ".old", "previous");
    writeAll(exe + ".upd", R"({"to":"1.1.0"})");
  }
  std::optional<fixtures::TempDir> dir;
  std::string exe;
};

TEST_F(SwapBack, PutsTheOldExecutableBackAndLeavesNothingAside) {
  writeAll(exe + ".bad", "left from before");
  ASSERT_TRUE(update::swapBack(exe, exe + ".old"));
  EXPECT_EQ(readAll(exe), "previous");
  EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno", "quarno.upd"}));
}

TEST_F(SwapBack, AFailedStepLeavesTheRunningExecutableAndTheMarker) {
  struct failCase {
    const char* name;
    bool linkFails;
    std::string err;
  };
  const failCase cases[] = {
      {"second rename", false, "eski ikili yerine konamadi: rename "},
      {"setting aside", true, "calisan ikili ayrilamadi: link "},
  };
  for (const auto& c : cases) {
    selfexe::FileOps ops{[&](const char* a, const char* b) {
                           if (c.linkFails) {
                             errno = EACCES;
                             return -1;
                           }
                           return ::link(a, b);
                         },
                         [](const char*, const char*) {
                           errno = EROFS;
                           return -1;
                         }};
    auto r = update::swapBack(exe, exe + ".old", &ops);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().substr(0, c.err.size()), c.err) << r.error().text();
    EXPECT_EQ(readAll(exe), "rejected") << c.name;
    EXPECT_EQ(folderNames(dir->path()), (std::set<std::string>{"quarno", "quarno.old", "quarno.upd"})) << c.name;
  }
}

// The apply of a check: the marker is on disk before the new file takes the
// executable's name, and whatever stops the swap leaves the executable and
// the marker as they were.
class InstallUpdate : public ::testing::Test {
 public:
  void SetUp() override { fresh(); }
  // A new folder with the running executable and a checked download.
  void fresh() {
    auto d = fixtures::TempDir::create("quarno-install");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    exe = (dir->path() / "quarno").string();
    download = (dir->path() / ".quarno-upd-1").string();
    writeAll(exe, "running 1.0.0");
    writeAll(download, "new 1.1.0");
  }
  update::updateMarker marker() const { return {"1.0.0", "1.1.0", exe + ".old", 0, "2026-01-02T03:04:05Z"}; }

  std::optional<fixtures::TempDir> dir;
  std::string exe, download;
};

TEST_F(InstallUpdate, TheMarkerIsWrittenBeforeTheSwap) {
  bool markerAtSwap = false;
  selfexe::FileOps ops{[](const char* a, const char* b) { return ::link(a, b); },
                       [&](const char* a, const char* b) {
                         if (b == exe) markerAtSwap = update::readMarker(exe).has_value();
                         return ::rename(a, b);
                       }};
  auto out = update::installUpdate(download, exe, marker(), sha256Hex("new 1.1.0"), &ops);
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(markerAtSwap) << "a crash right after the swap would leave the new version without a trial";
  EXPECT_EQ(readAll(exe), "new 1.1.0");
  EXPECT_EQ(readAll(exe + ".old"), "running 1.0.0");
  auto m = update::readMarker(exe);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->To, "1.1.0");
  EXPECT_EQ(m->OldPath, exe + ".old");
}

TEST_F(InstallUpdate, NoSwapLeavesTheExecutableAndTheMarkerThatWasThere) {
  struct failCase {
    const char* name;
    std::function<void(InstallUpdate&)> setup;
    bool renameFails;
    std::string err;
    bool blocksMarker = false;
  };
  const failCase cases[] = {
      {"the swap's rename fails", [](InstallUpdate&) {}, true, "rename "},
      // The download was checked, then changed while the check waited for idle sessions.
      {"the download changed since its check", [](InstallUpdate& f) { writeAll(f.download, "tampered 1.1.0"); }, false,
       "sha256 uyusmuyor: beklenen " + sha256Hex("new 1.1.0")},
      {"the marker cannot be written",
       [](InstallUpdate& f) {
         fs::create_directories(f.exe + ".upd");
         writeAll(f.exe + ".upd/x", "");
       },
       false, "guncelleme isareti yazilamadi: ", true},
  };
  for (bool onTrial : {false, true}) {
    for (const auto& c : cases) {
      if (onTrial && c.blocksMarker) continue;
      SCOPED_TRACE(std::string(c.name) + (onTrial ? ", the running version on trial" : ""));
      fresh();
      if (onTrial) writeAll(exe + ".upd", R"({"from":"0.9.0","to":"1.0.0","old_path":"x","attempts":1,"at":"t"})");
      c.setup(*this);
      const auto before = folderNames(dir->path());
      selfexe::FileOps ops{[](const char* a, const char* b) { return ::link(a, b); },
                           [&](const char* a, const char* b) {
                             if (c.renameFails && b == exe) {
                               errno = EROFS;
                               return -1;
                             }
                             return ::rename(a, b);
                           }};
      auto out = update::installUpdate(download, exe, marker(), sha256Hex("new 1.1.0"), &ops);
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->text().substr(0, c.err.size()), c.err) << out.err->text();
      EXPECT_EQ(readAll(exe), "running 1.0.0");
      EXPECT_EQ(folderNames(dir->path()), before);
      if (onTrial) {
        auto m = update::readMarker(exe);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->To, "1.0.0");
        EXPECT_EQ(m->Attempts, 1);
      }
    }
  }
}

TEST(UpdateManifest, PicksTheCommandLineEntryFirst) {
  using F = std::map<std::string, update::updateFile>;
  const update::updateFile cli{"q-cli", "1", 0}, plain{"q", "2", 0}, unnamed{"", "3", 0};
  struct pickCase {
    const char* name;
    F files;
    std::optional<std::string> want;
  };
  const pickCase cases[] = {
      {"both", F{{"linux/amd64+cli", cli}, {"linux/amd64", plain}}, "q-cli"},
      {"cli without a name", F{{"linux/amd64+cli", unnamed}, {"linux/amd64", plain}}, "q"},
      {"plain only", F{{"linux/amd64", plain}}, "q"},
      {"nothing named", F{{"linux/amd64+cli", unnamed}, {"linux/amd64", unnamed}}, std::nullopt},
      {"another platform", F{{"darwin/amd64", plain}, {"linux/arm64+cli", cli}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = update::pickFile(c.files, "linux/amd64");
    EXPECT_EQ(got ? std::optional(got->Name) : std::nullopt, c.want) << c.name;
  }
}

TEST(UpdateManifest, NamesStayUnderBin) {
  for (std::string_view bad : {"", "a/b", "a\\b", "..", "x..y", "../quarno"}) {
    EXPECT_FALSE(update::validBinName(bad)) << bad;
  }
  EXPECT_TRUE(update::validBinName("quarno-1.1.0_linux"));
  EXPECT_EQ(update::binPath("quarno 1.1+cli?x#%"), "/bin/quarno%201.1%2Bcli%3Fx%23%25");
  EXPECT_EQ(update::binPath("quarno-1.1.0_linux~"), "/bin/quarno-1.1.0_linux~");
}

}  // namespace
}  // namespace agent::testing
