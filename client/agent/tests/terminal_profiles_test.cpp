// The managed zsh and bash profiles on disk: where they go, what is written,
// what is left alone, which folders are refused, and how a shell start picks
// its profile among the candidate folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "fixtures/temp_dir.hpp"
#include "terminal/launch_env.hpp"
#include "terminal/profiles.hpp"
#include "terminal_test_files.hpp"

namespace agent::terminal {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

std::string_view embedded(std::string_view path) {
  for (const auto& f : embeddedAssets()) {
    if (f.path == path) return f.data;
  }
  ADD_FAILURE() << "not embedded: " << path;
  return {};
}

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

unsigned modeOf(const fs::path& p) { return statOf(p).st_mode & 07777; }

// Sets XDG_CONFIG_HOME and TMPDIR to folders of a private tree for one test.
class ProfileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fixtures::TempDir::create("quarno-profiles");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    for (auto& [name, value] : saved) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    setEnv("XDG_CONFIG_HOME", (root() / "xdg").string());
    setEnv("TMPDIR", (root() / "tmp").string());
    fs::create_directories(root() / "tmp");
    fs::create_directories(root() / "home");
  }
  void TearDown() override {
    for (auto& [name, value] : saved) setEnv(name, value);
  }
  static void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  const fs::path& root() const { return dir->path(); }
  std::string tmpBase() const { return (root() / "tmp" / ("quarno-" + std::to_string(::getuid()))).string(); }

  std::optional<fixtures::TempDir> dir;
  std::map<std::string, std::optional<std::string>> saved = {{"XDG_CONFIG_HOME", {}}, {"TMPDIR", {}}, {"HOME", {}}};
};

TEST_F(ProfileTree, CandidateBaseFolders) {
  const std::string xdg = (root() / "xdg" / "quarno").string();
  EXPECT_EQ(profileBase("/home/a"), (std::vector<std::string>{xdg, "/home/a/.config/quarno", tmpBase()}));
  EXPECT_EQ(profileBase("/home/a/"), (std::vector<std::string>{xdg, "/home/a/.config/quarno", tmpBase()}));
  EXPECT_EQ(profileBase("/"), (std::vector<std::string>{xdg, tmpBase()}));
  EXPECT_EQ(profileBase(""), (std::vector<std::string>{xdg, tmpBase()}));

  // No configuration folder known (a relative XDG_CONFIG_HOME counts for
  // nothing, and HOME is unset), and no TMPDIR.
  setEnv("XDG_CONFIG_HOME", "relative");
  setEnv("HOME", std::nullopt);
  setEnv("TMPDIR", "");
  EXPECT_EQ(profileBase("/h"),
            (std::vector<std::string>{"/h/.config/quarno", "/tmp/quarno-" + std::to_string(::getuid())}));
}

TEST_F(ProfileTree, ZshProfileLayoutContentAndModes) {
  const std::string base = (root() / "base").string();
  auto zdot = ensureZshProfile(base);
  ASSERT_TRUE(zdot) << zdot.error().text();
  EXPECT_EQ(*zdot, base + "/zsh");
  const fs::path z(*zdot);
  for (const char* f : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
    EXPECT_EQ(slurp(z / f), embedded(std::string("zshassets/zdotdir/") + f)) << f;
    EXPECT_EQ(modeOf(z / f), 0644u) << f;
  }
  EXPECT_EQ(slurp(z / "plugins/zsh-autosuggestions/zsh-autosuggestions.zsh"),
            embedded("zshassets/zsh-autosuggestions/zsh-autosuggestions.zsh"));
  EXPECT_EQ(slurp(z / "plugins/zsh-syntax-highlighting/highlighters/main/main-highlighter.zsh"),
            embedded("zshassets/zsh-syntax-highlighting/highlighters/main/main-highlighter.zsh"));
  for (const char* f : {".version", ".revision-hash", "LICENSE", "zsh-syntax-highlighting.zsh"}) {
    EXPECT_TRUE(fs::is_regular_file(z / "plugins/zsh-syntax-highlighting" / f)) << f;
  }
  EXPECT_TRUE(fs::is_regular_file(z / "plugins/zsh-autosuggestions/LICENSE"));
  EXPECT_EQ(slurp(z / "plugins/NOTICE"), embedded("zshassets/NOTICE"));
  EXPECT_FALSE(fs::exists(z / "quarno.bashrc"));
  EXPECT_EQ(modeOf(base), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    EXPECT_NE(e.path().filename(), ".gitattributes");
    if (e.is_directory()) {
      EXPECT_EQ(modeOf(e.path()), 0700u) << e.path();
    }
  }

  auto rc = ensureBashRC(base);
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(*rc, base + "/bash/quarno.bashrc");
  EXPECT_EQ(slurp(*rc), embedded("zshassets/quarno.bashrc"));
}

TEST_F(ProfileTree, IdenticalFilesAreLeftAloneOthersReplacedKeepingTheirMode) {
  const std::string base = (root() / "base").string();
  ASSERT_TRUE(ensureZshProfile(base));
  ASSERT_TRUE(ensureBashRC(base));
  // Times far in the past show any rewrite, whatever the clock's resolution.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file()) continue;
    files.push_back(e.path());
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_GT(files.size(), 10u);
  ASSERT_TRUE(ensureZshProfile(base));
  ASSERT_TRUE(ensureBashRC(base));
  for (const auto& f : files) EXPECT_EQ(statOf(f).st_mtim.tv_sec, 1000000000) << f;

  // A changed file comes back and keeps the mode the user gave it; a symbolic
  // link put in place of a file is replaced, and what it pointed at untouched.
  const fs::path zshrc = fs::path(base) / "zsh/.zshrc";
  put(zshrc, "edited\n");
  ASSERT_EQ(::chmod(zshrc.c_str(), 0600), 0);
  const fs::path outside = root() / "outside";
  put(outside, "not a profile\n");
  const fs::path zprofile = fs::path(base) / "zsh/.zprofile";
  fs::remove(zprofile);
  fs::create_symlink(outside, zprofile);
  ASSERT_TRUE(ensureZshProfile(base));
  EXPECT_EQ(slurp(zshrc), embedded("zshassets/zdotdir/.zshrc"));
  EXPECT_EQ(modeOf(zshrc), 0600u);
  EXPECT_TRUE(S_ISREG(statOf(zprofile).st_mode));
  EXPECT_EQ(slurp(zprofile), embedded("zshassets/zdotdir/.zprofile"));
  EXPECT_EQ(slurp(outside), "not a profile\n");
  EXPECT_EQ(statOf(fs::path(base) / "zsh/.zshenv").st_mtim.tv_sec, 1000000000);
}

TEST_F(ProfileTree, ExtractAssetsWritesLFAndSkipsGitattributesAndOtherTrees) {
  const embeddedFile tree[] = {
      {"top/.gitattributes", "* text eol=lf\n"}, {"top/a.sh", "one\r\ntwo\r\nlone\rcr\r\n"},
      {"top/sub/.gitattributes", "x\n"},         {"top/sub/b", "b\n"},
      {"top2/c", "not in the tree\n"},           {"top", "a file named like the root\n"},
  };
  const fs::path dest = root() / "dest";
  ASSERT_TRUE(extractAssetsFrom(tree, "top", dest.string()));
  EXPECT_EQ(slurp(dest / "a.sh"), "one\ntwo\nlone\rcr\n");
  EXPECT_EQ(slurp(dest / "sub/b"), "b\n");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dest)) names.push_back(fs::relative(e.path(), dest).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.sh", "sub", "sub/b"}));

  // A file whose bytes only differ in line ends is already up to date.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dest / "a.sh").c_str(), old, 0), 0);
  ASSERT_TRUE(writeIfChanged((dest / "a.sh").string(), "one\r\ntwo\nlone\rcr\n", 0644));
  EXPECT_EQ(statOf(dest / "a.sh").st_mtim.tv_sec, 1000000000);
}

// The last candidate is a predictable name in a shared folder: whoever got
// there first must not decide what our shells run.
TEST_F(ProfileTree, BaseFoldersThatAreNotOursAloneAreRefused) {
  const fs::path foreign = root() / "foreign";
  fs::create_directories(foreign);
  if (::chown(foreign.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give a folder to uid 65534 without root: " << std::strerror(errno);
  }
  const fs::path groupWritable = root() / "shared";
  fs::create_directories(groupWritable);
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0770), 0);
  const fs::path link = root() / "link";
  fs::create_directories(root() / "real");
  fs::create_symlink(root() / "real", link);
  const fs::path file = root() / "file";
  put(file, "x");

  for (const fs::path& base : {foreign, groupWritable, link, file}) {
    SCOPED_TRACE(base.string());
    auto z = ensureZshProfile(base.string());
    ASSERT_FALSE(z);
    EXPECT_TRUE(z.error().text().starts_with("zsh profili yazilamadi: ")) << z.error().text();
    EXPECT_NE(z.error().cause(), nullptr);
    auto b = ensureBashRC(base.string());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().text().starts_with("bash rcfile yazilamadi: ")) << b.error().text();
  }
  EXPECT_TRUE(fs::is_empty(foreign));
  EXPECT_TRUE(fs::is_empty(root() / "real"));
  EXPECT_TRUE(fs::is_empty(groupWritable));

  // A plug-in folder that cannot be made is the plug-in's error.
  const fs::path base = root() / "base";
  put(base / "zsh/plugins", "in the way");
  auto z = ensureZshProfile(base.string());
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().text().starts_with("zsh eklentisi yazilamadi: ")) << z.error().text();
}

// prepareLaunch with this computer's hooks but a described environment.
class PrepareLaunch : public ProfileTree {
 protected:
  launchSpec prepare(const std::string& id, bool plainZsh = false, bool plainBash = false) {
    discoverDeps d = realDiscoverDeps();
    d.getenv = [this](const std::string& n) {
      auto it = env.find(n);
      return it == env.end() ? std::string() : it->second;
    };
    return prepareLaunchWith(d, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, id, "/bin/" + id, plainZsh, plainBash);
  }
  static std::string get(const launchSpec& s, const std::string& name) {
    for (const auto& e : s.env) {
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    }
    return "<unset>";
  }
  void SetUp() override {
    ProfileTree::SetUp();
    env = {{"HOME", home()}, {"USER", "ayse"}};
  }
  std::string home() const { return (root() / "home").string(); }

  std::map<std::string, std::string> env;
};

TEST_F(PrepareLaunch, ManagedProfilesComeFromTheFirstUsableCandidate) {
  const std::string xdgBase = (root() / "xdg/quarno").string();
  auto bash = prepare("bash");
  EXPECT_EQ(bash.args, (std::vector<std::string>{"/bin/bash", "--rcfile", xdgBase + "/bash/quarno.bashrc", "-i"}));
  EXPECT_EQ(bash.dir, home());
  EXPECT_EQ(get(bash, "HOME"), home());
  EXPECT_EQ(get(bash, "USER"), "ayse");
  EXPECT_TRUE(fs::is_regular_file(xdgBase + "/bash/quarno.bashrc"));

  auto zsh = prepare("zsh");
  EXPECT_EQ(zsh.args, (std::vector<std::string>{"/bin/zsh", "-l", "-i"}));
  EXPECT_EQ(get(zsh, "ZDOTDIR"), xdgBase + "/zsh");
  EXPECT_EQ(get(zsh, "QUARNO_ZDOTDIR"), xdgBase + "/zsh");
  EXPECT_EQ(get(zsh, "QUARNO_USER_ZDOTDIR"), home());

  // The configuration folder unusable: home's .config; that too: the temporary folder.
  put(root() / "xdg/quarno", "a file");
  EXPECT_EQ(get(prepare("zsh"), "ZDOTDIR"), home() + "/.config/quarno/zsh");
  put(root() / "home/.config", "a file");
  EXPECT_EQ(get(prepare("zsh"), "ZDOTDIR"), tmpBase() + "/zsh");
  EXPECT_EQ(prepare("bash").args[2], tmpBase() + "/bash/quarno.bashrc");
  // None usable: the plain shell.
  put(tmpBase(), "a file");
  auto plain = prepare("zsh");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"/bin/zsh", "-l", "-i"}));
  EXPECT_EQ(get(plain, "ZDOTDIR"), "<unset>");
  EXPECT_EQ(get(plain, "QUARNO_USER_ZDOTDIR"), "<unset>");
  EXPECT_EQ(prepare("bash").args, (std::vector<std::string>{"/bin/bash", "-l", "-i"}));
}

TEST_F(PrepareLaunch, PlainOptionsOtherShellsAndAMissingHome) {
  const fs::path xdgBase = root() / "xdg/quarno";
  EXPECT_EQ(prepare("zsh", true, false).args, (std::vector<std::string>{"/bin/zsh", "-l", "-i"}));
  EXPECT_EQ(get(prepare("zsh", true, false), "ZDOTDIR"), "<unset>");
  EXPECT_EQ(prepare("bash", false, true).args, (std::vector<std::string>{"/bin/bash", "-l", "-i"}));
  EXPECT_EQ(prepare("sh").args, (std::vector<std::string>{"/bin/sh", "-l", "-i"}));
  EXPECT_EQ(prepare("fish").args, (std::vector<std::string>{"/bin/fish", "-l", "-i"}));
  EXPECT_FALSE(fs::exists(xdgBase)) << "no profile was asked for";

  for (const std::string& missing : {(root() / "gone").string(), (root() / "tmp/../file-home").string()}) {
    SCOPED_TRACE(missing);
    put(root() / "file-home", "x");
    env["HOME"] = missing;
    auto s = prepare("bash");
    EXPECT_EQ(get(s, "HOME"), "/");
    EXPECT_EQ(s.dir, "/");
  }
}

}  // namespace
}  // namespace agent::terminal
