// System commands as the TUN drivers run them: combined and trimmed output,
// a non-zero exit as an error with the output kept, and a time-out that ends
// the command's whole group.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_await.hpp"
#include "wgnet/os_net.hpp"

namespace {

using namespace std::chrono_literals;
using wgnet::testing::runAwait;

wgnet::CmdOutput shell(std::chrono::nanoseconds limit, const std::string& line) {
  // Named locals: no temporaries cross the coroutine's start.
  const wgnet::CmdRunner system;
  std::string program = "/bin/sh";
  std::vector<std::string> args = {"-c", line};
  return runAwait(wgnet::runCmdCtx(limit, std::move(program), std::move(args), system));
}

boost::asio::awaitable<wgnet::CmdOutput> answer(wgnet::CmdOutput out) { co_return out; }

bool gone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(OsNetRun, OutputCombinedAndTrimmed) {
  const auto out = shell(5s, "printf '  \\n out \\n'; printf 'err\\n\\n' >&2");
  EXPECT_FALSE(out.err.has_value());
  EXPECT_EQ(out.text, "out \nerr");
  EXPECT_EQ(wgnet::firstLine(out), "out ");
}

TEST(OsNetRun, FailureKeepsOutputAndFirstLineIsTheFirstOfSeveral) {
  const auto out = shell(5s, "echo 'RTNETLINK answers: File exists'; echo 'second line' >&2; exit 2");
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->text(), "cikis kodu 2");
  EXPECT_EQ(out.text, "RTNETLINK answers: File exists\nsecond line");
  EXPECT_EQ(wgnet::firstLine(out), "RTNETLINK answers: File exists");
}

TEST(OsNetRun, FailureWithoutOutputGivesTheRunError) {
  const auto blank = shell(5s, "printf ' \\n\\t'; exit 4");
  EXPECT_EQ(blank.text, "");
  EXPECT_EQ(wgnet::firstLine(blank), "cikis kodu 4");

  const wgnet::CmdRunner system;
  std::string missing = "/nonexistent/quarno-tool";
  std::vector<std::string> none;
  const auto notStarted = runAwait(wgnet::runCmdCtx(5s, std::move(missing), std::move(none), system));
  ASSERT_TRUE(notStarted.err.has_value());
  EXPECT_FALSE(wgnet::firstLine(notStarted).empty());
  EXPECT_EQ(wgnet::firstLine(notStarted), notStarted.err->text());
}

TEST(OsNetRun, TimeOutKillsTheGroup) {
  const auto started = std::chrono::steady_clock::now();
  // A grandchild in the same group holds the output open: only killing the group ends the run.
  const auto out = shell(300ms, "sleep 30 & echo $!; wait");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(out.err.has_value());
  const auto pid = std::stoi(out.text);
  EXPECT_TRUE(gone(pid)) << "sleep " << pid << " outlived the time-out";
}

TEST(OsNetRun, TheSeamGetsTheLimitAsItsContextsDeadline) {
  std::optional<base::Context> seen;
  const wgnet::CmdRunner runner = [&](base::Context ctx, std::string, std::vector<std::string>) {
    seen = ctx;
    return answer(wgnet::CmdOutput{"ok", std::nullopt});
  };
  std::string program = "/usr/sbin/ip";
  std::vector<std::string> args = {"link"};
  const auto before = std::chrono::steady_clock::now();
  const auto out = runAwait(wgnet::runCmdCtx(5s, std::move(program), std::move(args), runner));
  EXPECT_EQ(out.text, "ok");
  ASSERT_TRUE(seen && seen->deadline());
  EXPECT_GE(*seen->deadline(), before + 5s);
  EXPECT_LE(*seen->deadline(), std::chrono::steady_clock::now() + 5s);
  // Nothing the command started may outlive the call.
  EXPECT_TRUE(seen->done());
}

TEST(OsNetRun, FirstLineOfText) {
  struct Case {
    std::string text;
    const char* want;
  };
  const std::vector<Case> cases = {{"one", "one"}, {"one\ntwo\nthree", "one"}, {"\nafter", ""}};
  for (const auto& c : cases) {
    wgnet::CmdOutput out{c.text, base::Error("run error")};
    EXPECT_EQ(wgnet::firstLine(out), c.want) << c.text;
  }
  EXPECT_EQ(wgnet::firstLine(wgnet::CmdOutput{}), "");
}

}  // namespace
