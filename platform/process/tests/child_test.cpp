// Long-lived children: the descriptors, group or session and terminal they
// start with, signals to their whole group, a child dropped unwaited, and
// the end seen without a pidfd.
#include "process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <tuple>

#include "base/scope.hpp"
#include "exit_watch.hpp"
#include "process_test_util.hpp"
#include "spawn.hpp"

namespace process::testing {
namespace {

namespace asio = boost::asio;

// Everything readable from `fd` until its end or `limit` passes.
std::string readAll(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(Child, GivenDescriptorsBecomeItsOwnInAGroupOrSessionOfItsOwn) {
  for (const bool newSession : {false, true}) {
    SCOPED_TRACE(newSession ? "new session" : "new group");
    asio::io_context io;
    Pipe out;
    StartOptions o;
    o.stdoutFd = out.w;
    o.stderrFd = out.w;
    o.newSession = newSession;
    // Fields 5 and 6 of stat: process group and session; then a line on standard error.
    auto child = start(io.get_executor(), shell("read -r s < /proc/$$/stat; echo \"${s##*) }\"; echo err >&2"), o);
    ASSERT_TRUE(child) << child.error().text();
    out.closeWrite();
    std::istringstream fields(readAll(out.r));
    std::string state;
    pid_t parent = 0, group = 0, session = 0;
    std::string rest;
    fields >> state >> parent >> group >> session;
    std::getline(fields, rest);
    std::getline(fields, rest);
    EXPECT_EQ(group, child->pid());
    EXPECT_EQ(session, newSession ? child->pid() : ::getsid(0));
    EXPECT_EQ(rest, "err");
    EXPECT_TRUE(runToEnd(io, child->wait()).success());
  }
}

TEST(Child, ATerminalBecomesTheControllingTerminalOfItsSession) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  auto closeMaster = base::defer([&] { ::close(master); });
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  asio::io_context io;
  StartOptions o;
  o.terminal = slave;
  // /dev/tty opens only for a process that has a controlling terminal.
  auto child = start(io.get_executor(), shell("echo on-tty > /dev/tty"), o);
  ASSERT_TRUE(child) << child.error().text();
  const auto status = runToEnd(io, child->wait());
  EXPECT_TRUE(status.success()) << status.text();
  EXPECT_EQ(readAll(master, 1s).substr(0, 8), "on-tty\r\n");
}

TEST(Child, ASignalReachesItsWholeGroup) {
  asio::io_context io;
  Pipe out;
  StartOptions o;
  o.stdoutFd = out.w;
  auto child = start(io.get_executor(), shell("sleep 30 & echo $!; wait"), o);
  ASSERT_TRUE(child) << child.error().text();
  out.closeWrite();
  char buf[32] = {};
  pollfd p{out.r, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_GT(::read(out.r, buf, sizeof buf - 1), 0);
  const pid_t grandchild = static_cast<pid_t>(std::atol(buf));
  child->signal(SIGTERM);
  const auto status = runToEnd(io, child->wait());
  EXPECT_EQ(status.signal, SIGTERM) << status.text();
  EXPECT_TRUE(goneWithin(grandchild));
}

TEST(Child, HowItEndedIsKnownBeforeItIsReaped) {
  asio::io_context io;
  for (const auto& [script, code, sig] : {std::tuple{"exit 3", 3, 0}, std::tuple{"kill -9 $$", -1, SIGKILL}}) {
    auto child = start(io.get_executor(), shell(script));
    ASSERT_TRUE(child) << child.error().text();
    runToEnd(io, [&]() -> asio::awaitable<bool> {
      co_await child->ended();
      co_return true;
    }());
    auto before = child->status();
    ASSERT_TRUE(before) << script;
    EXPECT_EQ(before->code, code) << script;
    EXPECT_EQ(before->signal, sig) << script;
    // Still a zombie: its id (and group id) stays reserved until the reap.
    EXPECT_EQ(::kill(child->pid(), 0), 0) << script;
    const auto reaped = runToEnd(io, child->wait());
    EXPECT_EQ(reaped.code, code) << script;
    auto after = child->status();
    ASSERT_TRUE(after) << script;
    EXPECT_EQ(after->signal, sig) << script;
  }
}

TEST(Child, DroppedUnwaitedItIsKilledAndReaped) {
  pid_t pid = -1;
  {
    asio::io_context io;
    auto child = start(io.get_executor(), Command{"/usr/bin/sleep", {"30"}});
    ASSERT_TRUE(child) << child.error().text();
    pid = child->pid();
  }
  // Reaped, by the destructor or the thread it left behind: not even a zombie remains.
  const auto end = std::chrono::steady_clock::now() + 3s;
  struct stat st {};
  while (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
}

TEST(ExitWatch, WithoutAPidfdPollingSeesTheEnd) {
  asio::io_context io;
  auto pid = detail::spawnProcess(shell("sleep 0.2; exit 7"), {});
  ASSERT_TRUE(pid) << pid.error().text();
  detail::ExitWatch watch(io.get_executor(), *pid, detail::ExitWatch::Mode::Polling);
  EXPECT_TRUE(watch.polling());
  EXPECT_FALSE(watch.tryReap()) << "ended before it could have";
  runToEnd(io, [&]() -> asio::awaitable<bool> {
    co_await watch.ended();
    co_return true;
  }());
  auto status = watch.tryReap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
}

}  // namespace
}  // namespace process::testing
