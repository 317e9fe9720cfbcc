// The apply-update mode, each run in a child process as the executable runs
// it, and the file pieces it shares with an installation.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures/forked.hpp"
#include "selfexe/replace.hpp"
#include "update/update.hpp"
#include "update/update_http.hpp"
#include "update_support.hpp"

namespace desktop::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// runApplyUpdate in a forked child; its exit code (-1 when it did not exit).
int applyInChild(std::vector<std::string> args, const ApplyEnv& env) {
  return fixtures::runForked([&] { return runApplyUpdate(args, env); }).code;
}

class ApplyMode : public ConfigTree {
 protected:
  void SetUp() override {
    ConfigTree::SetUp();
    dir = root / "install";
    fs::create_directories(dir);
    exe = dir / "quarno-desktop";
    writeFile(exe.string(), "old desktop");
    env.ownExe = [this] { return base::Result<std::string>(exe.string()); };
  }
  std::string file(const std::string& name, const std::string& content) {
    writeFile((root / name).string(), content);
    return (root / name).string();
  }

  fs::path dir, exe;
  ApplyEnv env;
};

TEST_F(ApplyMode, ExitCodesAndWhichFilesAreLeft) {
  const std::string good = "new desktop";
  const std::string sha = sha256Hex(good);
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "D" and "C" stand for the paths of the two files
    int code;
    bool firstLeft, secondLeft;
  } cases[] = {
      {"no arguments", {}, 2, true, true},
      {"three arguments", {"D", sha, "C"}, 2, true, true},
      {"five arguments", {"D", sha, "C", sha, "x"}, 2, true, true},
      {"wrong digest", {"D", std::string(64, '0')}, 3, false, true},
      {"garbage digest", {"D", "zz"}, 3, false, true},
      {"missing file", {(root / "nope").string(), sha}, 3, true, true},
      {"a folder for a file", {root.string() + "/install", sha}, 3, true, true},
      {"first fails: second kept", {"D", "00", "C", sha256Hex("cli")}, 3, false, true},
      {"second fails: both gone", {"D", sha, "C", "00"}, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = file("desktop.bin", good), cl = file("cli.bin", "cli");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "D" ? d : a == "C" ? cl : a);
    EXPECT_EQ(applyInChild(args, env), c.code);
    EXPECT_EQ(fs::exists(d), c.firstLeft);
    EXPECT_EQ(fs::exists(cl), c.secondLeft);
    EXPECT_EQ(readAll(exe), "old desktop");
    fs::create_directories(dir);  // the folder case removed nothing, but keep it certain
  }
}

TEST_F(ApplyMode, AppliesWithAnUpperCaseDigest) {
  const std::string d = file("desktop.bin", "new desktop");
  EXPECT_EQ(applyInChild({d, base::toUpperASCII(sha256Hex("new desktop"))}, env), 0);
  EXPECT_EQ(readAll(exe), "new desktop");
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(d));
  // The old file is kept beside it until the next start removes it.
  EXPECT_EQ(readAll(dir / ".quarno-desktop.old"), "old desktop");
  writeFile((dir / "quarno-desktop.old").string(), "older");
  cleanupOldBinaryAt(exe.string());
  EXPECT_THAT(listing(dir), ElementsAre("quarno-desktop"));
  cleanupOldBinaryAt(exe.string());  // nothing left to remove
  EXPECT_THAT(listing(dir), ElementsAre("quarno-desktop"));
}

TEST_F(ApplyMode, UnknownOwnPathAndFailedReplacement) {
  ApplyEnv unknown{.ownExe = [] { return base::Result<std::string>(base::fail("readlink: gone")); }};
  std::string d = file("desktop.bin", "new desktop");
  EXPECT_EQ(applyInChild({d, sha256Hex("new desktop")}, unknown), 4);
  EXPECT_FALSE(fs::exists(d));

  static const selfexe::FileOps failingRename{[](const char* a, const char* b) { return ::link(a, b); },
                                              [](const char*, const char*) {
                                                errno = EROFS;
                                                return -1;
                                              }};
  ApplyEnv readOnly{.ownExe = env.ownExe, .ops = &failingRename};
  d = file("desktop.bin", "new desktop");
  EXPECT_EQ(applyInChild({d, sha256Hex("new desktop")}, readOnly), 5);
  EXPECT_EQ(readAll(exe), "old desktop");
  EXPECT_THAT(listing(dir), ElementsAre("quarno-desktop")) << "no staged or kept file stays";
}

TEST_F(ApplyMode, FourArgumentsStopReplaceAndStartTheService) {
  const fs::path calls = root / "calls";
  const fs::path client = dir / "quarno.exe";
  writeFile(client.string(), "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
  fs::permissions(client, fs::perms::owner_all);
  // The new client records its calls too, one prefixed so the start is seen to come from it.
  const std::string newClient = "#!/bin/sh\necho \"new $@\" >> '" + calls.string() + "'\n";
  const std::string d = file("desktop.bin", "new desktop"), c = file("cli.bin", newClient);
  EXPECT_EQ(applyInChild({d, sha256Hex("new desktop"), c, sha256Hex(newClient)}, env), 0);
  EXPECT_EQ(readAll(exe), "new desktop");
  EXPECT_EQ(readAll(client), newClient);
  EXPECT_EQ(readAll(calls), "service stop\nnew service start\n");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_FALSE(fs::exists(dir / "quarno.exe.old"));
}

TEST_F(ApplyMode, ReplaceFileCreatesAMissingTargetAndLeavesNothingBeside) {
  const std::string target = (dir / "quarno.exe").string();
  ASSERT_TRUE(replaceFile(target, "first"));
  ASSERT_TRUE(replaceFile(target, "second"));
  EXPECT_EQ(readAll(target), "second");
  EXPECT_THAT(listing(dir), ElementsAre("quarno-desktop", "quarno.exe"));
}

TEST(UpdatePieces, BinNames) {
  const std::pair<std::string, bool> names[] = {{"quarno-desktop", true}, {"", false},   {"a/b", false},
                                                {"a\\b", false},          {"..", false}, {"a..b", false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(validBinName(name), ok) << name;
}

TEST(UpdatePieces, ProgressReportsFirstReadAndEndOnly) {
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  progressReader r([&](std::int64_t d, std::int64_t t) { got.emplace_back(d, t); }, 30, std::chrono::hours(1));
  r.onRead(10, false);
  r.onRead(10, false);
  r.onRead(10, false);
  r.onRead(0, true);
  EXPECT_THAT(
      got, ElementsAre(std::pair<std::int64_t, std::int64_t>{10, 30}, std::pair<std::int64_t, std::int64_t>{30, 30}));
}

TEST(UpdatePieces, ProxyFromTheEnvironment) {
  auto envOf = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_FALSE(proxyFor("example.net", envOf({})));
  auto p = proxyFor("example.net", envOf({{"HTTPS_PROXY", "http://u:pw@proxy.lan:3128/"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hostPort, "proxy.lan:3128");
  EXPECT_EQ(p->userInfo, "u:pw");
  EXPECT_EQ(proxyFor("example.net", envOf({{"https_proxy", "proxy:1"}, {"HTTPS_PROXY", "other:2"}}))->hostPort,
            "proxy:1");
  for (const char* noProxy : {"*", "example.net", ".net", "other, net"})
    EXPECT_FALSE(proxyFor("example.net", envOf({{"https_proxy", "proxy:1"}, {"no_proxy", noProxy}}))) << noProxy;
  EXPECT_TRUE(proxyFor("example.net", envOf({{"https_proxy", "proxy:1"}, {"no_proxy", "ample.net"}})));
}

}  // namespace
}  // namespace desktop::testing
