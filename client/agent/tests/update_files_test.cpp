// The pieces of the self-update that need no service: putting the old
// executable back, and this build's entry and path in a manifest.
#include <gtest/gtest.h>

#include <cerrno>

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
