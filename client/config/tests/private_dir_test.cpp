#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/private_dir.hpp"
#include "config_tree.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using PrivateDirTest = ConfigTree;

TEST_F(PrivateDirTest, OurFolderIsMadeOrNarrowedAnythingElseRefused) {
  const uid_t me = ::geteuid();
  const fs::path target = root / "private";
  const fs::path outside = root / "outside";
  fs::create_directory(outside);
  ::chmod(outside.c_str(), 0755);
  struct Case {
    const char* what;
    fs::path dir;
    std::function<void()> prepare;
    bool ok;
  };
  const Case cases[] = {
      {"missing, with missing parents", root / "deep/er/private", [] {}, true},
      {"ours at 0700", target, [&] { fs::create_directory(target); ::chmod(target.c_str(), 0700); }, true},
      {"ours and open to others", target, [&] { fs::create_directory(target); ::chmod(target.c_str(), 0777); }, true},
      {"a link to a folder of ours", target, [&] { fs::create_directory_symlink(outside, target); }, false},
      {"a dangling link", target, [&] { fs::create_directory_symlink(root / "nowhere", target); }, false},
      {"a file", target, [&] { std::ofstream(target) << "x"; }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(target);
    c.prepare();
    auto got = config::EnsurePrivateDir(c.dir.string(), me);
    EXPECT_EQ(bool(got), c.ok) << c.what << ": " << (got ? *got : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.dir.string()) << c.what;
      EXPECT_EQ(modeOf(c.dir.string()), 0700u) << c.what;
    }
  }
  EXPECT_EQ(modeOf(outside.string()), 0755u) << "a refused link leaves its target alone";
  EXPECT_FALSE(fs::exists(root / "nowhere")) << "a dangling link is not followed to make its target";
}

TEST_F(PrivateDirTest, AFolderOfSomeoneElseIsRefused) {
  const fs::path target = root / "theirs";
  fs::create_directory(target);
  // Our uid differs from the one asked for: the folder is someone else's.
  auto got = config::EnsurePrivateDir(target.string(), ::geteuid() + 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("klasor bize ait gercek bir klasor degil: " + target.string()));
}

TEST_F(PrivateDirTest, TemporaryFallbackCarriesTheUidAndDefaultsToTmp) {
  const uid_t me = ::geteuid();
  auto got = config::PrivateTempDir("quarno-x-", root.string(), me);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (root / ("quarno-x-" + std::to_string(me))).string());
  EXPECT_EQ(modeOf(*got), 0700u);
  auto tmp = config::PrivateTempDir("quarno-private-dir-test-", "", me);
  ASSERT_TRUE(tmp) << tmp.error().text();
  EXPECT_EQ(*tmp, "/tmp/quarno-private-dir-test-" + std::to_string(me));
  fs::remove(*tmp);
}

}  // namespace
