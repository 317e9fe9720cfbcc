// Posture commands through the process runner: the time limit, the output
// buffer, the interleaving of both streams, failures that keep their output,
// and how programs and the environment are chosen.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>

#include "device/posture_collect.hpp"
#include "device/posture_command.hpp"
#include "io_test_util.hpp"

namespace agent::device {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

cmdOutput shell(const std::string& script, base::Duration limit = 2s) {
  asio::io_context io;
  return iotest::runToEnd(io, runPostureCmd(base::Context::background(), limit, "sh", {"-c", script}));
}

TEST(PostureRunner, KillsTheGroupAtTheLimitWithoutWaitingForItsOutput) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the run must not wait for it.
  const auto out = shell("echo started; sleep 5 & sleep 5", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 290ms);
  EXPECT_FALSE(out.succeeded());
  EXPECT_EQ(out.text, "started\n");
}

TEST(PostureRunner, KeepsTheFirst64KiBOfAFlood) {
  const auto out = shell("head -c 102400 /dev/zero | tr '\\0' a; echo done >&2");
  EXPECT_TRUE(out.succeeded()) << out.err->text();
  ASSERT_EQ(out.text.size(), kPostureOutputLimit);
  EXPECT_EQ(out.text.find_first_not_of('a'), std::string::npos);
}

TEST(PostureRunner, InterleavesBothStreamsAndKeepsTheOutputOfAFailure) {
  const auto out = shell("echo out1; echo err1 >&2; echo out2; exit 3");
  EXPECT_EQ(out.text, "out1\nerr1\nout2\n");
  ASSERT_FALSE(out.succeeded());
  EXPECT_NE(out.err->text().find('3'), std::string::npos) << out.err->text();
}

TEST(PostureRunner, RunsWithTheCLocaleAndNoInput) {
  ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  const auto out = shell("echo \"$LC_ALL $LANG\"; cat; echo end");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  EXPECT_EQ(out.text, "C C\nend\n");
  EXPECT_EQ(postureCommandEnv({"A=1", "LC_ALL=tr_TR", "LANG=tr_TR", "LANGUAGE=tr", "LC_ALL=x"}),
            (std::vector<std::string>{"A=1", "LANGUAGE=tr", "LC_ALL=C", "LANG=C"}));
}

TEST(PostureRunner, AProgramThatIsNowhereFailsWithoutOutput) {
  asio::io_context io;
  const auto out = iotest::runToEnd(io, runPostureCmd(base::Context::background(), 2s, "quarno-no-such-program", {}));
  EXPECT_FALSE(out.succeeded());
  EXPECT_EQ(out.text, "");
}

TEST(PostureRunner, ProgramPaths) {
  const auto only = [](std::vector<std::string> present) {
    return [present](const std::string& p) { return std::find(present.begin(), present.end(), p) != present.end(); };
  };
  const struct {
    const char* name;
    std::string platform, systemRoot;
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {"nft", "linux", "", {"/usr/sbin/nft", "/sbin/nft"}, "/usr/sbin/nft"},
      {"gsettings", "linux", "", {"/bin/gsettings", "/usr/bin/gsettings"}, "/usr/bin/gsettings"},
      {"nothing", "linux", "", {}, "nothing"},
      {"/usr/libexec/x", "linux", "", {}, "/usr/libexec/x"},
      {"a\\b", "windows", "", {}, "a\\b"},
      {"netsh", "windows", "", {"C:\\Windows\\System32\\netsh.exe"}, "C:\\Windows\\System32\\netsh.exe"},
      {"powershell.EXE",
       "windows",
       "D:\\Win",
       {"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.EXE"},
       "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.EXE"},
      {"reg", "windows", "", {}, "reg.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(postureBin(c.name, c.platform, c.systemRoot, only(c.present)), c.want) << c.name;
  EXPECT_TRUE(fileExists("/bin/sh"));
  EXPECT_FALSE(fileExists("/bin"));
  EXPECT_FALSE(fileExists("/dev/null"));
}

}  // namespace
}  // namespace agent::device

namespace agent::device {
namespace {

// One collection with this computer's real hooks. Its facts are this
// machine's and are not checked; only that every field holds an allowed
// answer and the collection stays within its commands' limits.
TEST(PostureRunner, ARealLinuxCollection) {
  asio::io_context io;
  const auto env = realPostureEnv("", false, 2s);
  const auto start = std::chrono::steady_clock::now();
  const auto r = iotest::runToEnd(io, collectPosture(base::Context::background(), env));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "one Linux collection took " << took.count() << " ms\n";
  EXPECT_EQ(r.OSName, "linux");
  EXPECT_EQ(r.ClientVersion, "dev");
  for (const auto& fact : {r.DiskEncrypted, r.FirewallOn, r.ScreenLock})
    EXPECT_TRUE(fact == "yes" || fact == "no" || fact == "unknown") << fact;
  EXPECT_LT(took, 12s) << "six commands of at most 2 s each";
}

}  // namespace
}  // namespace agent::device
