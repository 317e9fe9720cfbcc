#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "config/secret_file.hpp"
#include "config_tree.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using SecretFileTest = ConfigTree;

constexpr uid_t nobody = 65534;

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(SecretFileTest, CreatesOwnerOnlyFileAndFoldersWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0}}) {
    Umask umask(mask);
    fs::remove_all(root / "a");
    const auto path = (root / "a/b/c/secret.key").string();
    ASSERT_TRUE(config::WriteSecretFile(path, std::string_view("key material")));
    EXPECT_EQ(readFile(path), "key material");
    EXPECT_EQ(modeOf(path), 0600u) << "umask " << mask;
    for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf((root / dir).string()), 0700u) << dir;
    EXPECT_EQ(listing(root / "a/b/c"), std::vector<std::string>{"secret.key"});
  }
}

TEST_F(SecretFileTest, ReplacesAnExistingFileAndLeavesExistingFoldersAlone) {
  const auto dir = root / "shared";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const auto path = (dir / "token").string();
  writeFile(path, "a much longer old content than the new one");
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(config::WriteSecretFile(path, base::asBytes("new")));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.string()), 0755u);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"token"});
}

TEST_F(SecretFileTest, SymlinkAtTheTargetIsReplacedNotFollowed) {
  const auto victim = (root / "victim").string();
  writeFile(victim, "do not touch");
  const auto path = (root / "dir/secret").string();
  fs::create_directories(root / "dir");
  fs::create_symlink(victim, path);

  ASSERT_TRUE(config::WriteSecretFile(path, std::string_view("secret")));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readFile(path), "secret");
  EXPECT_EQ(readFile(victim), "do not touch");
}

// Files that are not secret (an autostart entry) are written the same way with wider modes.
TEST_F(SecretFileTest, ReplaceFileTakesTheModesItIsGiven) {
  Umask umask(077);
  const auto path = (root / "a/b/entry.desktop").string();
  ASSERT_TRUE(config::ReplaceFile(path, "[Desktop Entry]\n",
                                  {.tempPattern = "entry-*.tmp", .fileMode = 0644, .dirMode = 0755}));
  EXPECT_EQ(readFile(path), "[Desktop Entry]\n");
  EXPECT_EQ(modeOf(path), 0644u);
  for (const char* dir : {"a", "a/b"}) EXPECT_EQ(modeOf((root / dir).string()), 0755u) << dir;
  EXPECT_EQ(listing(root / "a/b"), std::vector<std::string>{"entry.desktop"});
}

TEST_F(SecretFileTest, FolderThatCannotBeCreated) {
  writeFile((root / "plain").string(), "x");
  auto r = config::WriteSecretFile((root / "plain/sub/secret").string(), std::string_view("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dizin olusturulamadi: mkdir " + (root / "plain").string() + ": not a directory");
}

TEST_F(SecretFileTest, TargetThatIsAFolderFailsAndLeavesNothingBehind) {
  fs::create_directories(root / "dir/secret/inside");
  auto r = config::WriteSecretFile((root / "dir/secret").string(), std::string_view("s"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("dosya yazilamadi: rename "));
  EXPECT_EQ(listing(root / "dir"), std::vector<std::string>{"secret"});
}

// A write that fails half-way (here: the file size limit, the same path as a
// full disk) must leave the old file exactly as it was.
TEST_F(SecretFileTest, FailedWriteLeavesTheOldFileIntact) {
  const auto dir = root / "cfg";
  const auto path = (dir / "config.json").string();
  writeFile(path, R"({"token":"old"})");
  ::chmod(path.c_str(), 0600);

  const std::string big(256 * 1024, 'n');
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = config::WriteSecretFile(path, std::string_view(big));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("dosya yazilamadi: write "));
  EXPECT_THAT(r.error().text(), ::testing::EndsWith(": file too large"));
  EXPECT_EQ(readFile(path), R"({"token":"old"})");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"config.json"});
}

TEST_F(SecretFileTest, ReadOnlyFolderFailsWithoutTouchingTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged uid";
  const auto dir = root / "ro";
  const auto path = (dir / "config.json").string();
  writeFile(path, "old");
  ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  ::chmod(root.c_str(), 0700);
  ::chmod(dir.c_str(), 0500);

  const int code = asNobody([&] {
    auto r = config::WriteSecretFile(path, std::string_view("new"));
    if (r) return 11;
    if (r.error().text().rfind("dosya yazilamadi: open ", 0) != 0) return 12;
    if (r.error().text().find("permission denied") == std::string::npos) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0) << "10 setuid, 11 succeeded, 12/13 wrong error";
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"config.json"});
}

TEST_F(SecretFileTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const auto dir = root / "theirs";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = config::WriteSecretFile((dir / "secret").string(), std::string_view("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dosya yazilamadi: dizin baska bir kullaniciya ait: " + dir.string());
  EXPECT_TRUE(fs::is_empty(dir));
}

// Whoever may write into the folder could put a file of their own in place of
// ours; the sticky bit stops that only in a folder that is ours.
TEST_F(SecretFileTest, FolderThatOthersMayWriteIsRefusedUnlessItIsOursAndSticky) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {{0700, false}, {0755, false}, {0770, true},   {0730, true},
                        {0707, true},  {0777, true},  {01777, false}, {01770, false}};
  const auto dir = root / "cfg";
  const auto path = (dir / "config.json").string();
  for (const Case& c : cases) {
    fs::remove_all(dir);
    writeFile(path, "old");
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto r = config::WriteSecretFile(path, std::string_view("new"));
    if (c.refused) {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().text(), "dosya yazilamadi: dizin baskalarinca yazilabilir: " + dir.string());
      EXPECT_EQ(readFile(path), "old");
    } else {
      ASSERT_TRUE(r) << std::oct << c.mode << ": " << r.error().text();
      EXPECT_EQ(readFile(path), "new");
    }
    EXPECT_EQ(listing(dir), std::vector<std::string>{"config.json"}) << std::oct << c.mode;
    EXPECT_EQ(modeOf(dir.string()), c.mode) << "the folder keeps its mode";
  }
}

// /tmp's case: sticky, but not ours, so anyone may take the name before us.
TEST_F(SecretFileTest, StickyFolderOfRootIsRefusedToAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as an unprivileged uid";
  const auto dir = root / "shared";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  ::chmod(root.c_str(), 0711);

  const int code = asNobody([&] {
    auto r = config::WriteSecretFile((dir / "secret").string(), std::string_view("s"));
    if (r) return 11;
    return r.error().text() == "dosya yazilamadi: dizin baskalarinca yazilabilir: " + dir.string() ? 0 : 12;
  });
  EXPECT_EQ(code, 0) << "10 setuid, 11 succeeded, 12 wrong error";
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
