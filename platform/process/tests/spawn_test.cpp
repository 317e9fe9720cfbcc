// What a started program inherits from us: descriptors 0-2 as given and
// nothing above, default signal dispositions and an empty signal mask,
// whatever this process has open, ignored or blocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/scope.hpp"
#include "process/child.hpp"
#include "process/run.hpp"
#include "process_test_util.hpp"

namespace process::testing {
namespace {

std::string outputOf(Command c) {
  auto r = runToEnd(run({}, std::move(c)));
  if (!r) return "error: " + r.error().text();
  return r->out.bytes + r->err.bytes;
}

TEST(Spawn, TheChildGetsNoDescriptorOfOursAndDefaultSignals) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no close-on-exec: only the close-from in the child keeps them
  auto closeLeaky = base::defer([&] {
    ::close(leaky[0]);
    ::close(leaky[1]);
  });
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
  auto restoreAction = base::defer([&] { ::sigaction(SIGINT, &before, nullptr); });
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);
  auto restoreMask = base::defer([&] { ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr); });

  // The shell's descriptors as its child sees them, while it waits for that child.
  EXPECT_EQ(outputOf(shell("ls /proc/$$/fd")), "0\n1\n2\n");
  const auto sigs = outputOf(Command{"/usr/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(sigs.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << sigs;
  EXPECT_EQ(blocked, 0u) << sigs;
  // glibc's spawn leaves its two internal signals (32, 33) ignored; the
  // glibc of the new program takes them over. Every other one is default.
  const unsigned long long internal = (1ULL << 31) | (1ULL << 32);
  EXPECT_EQ(ignored & ~internal, 0u) << sigs;
}

TEST(Spawn, AGivenDescriptorBelowThreeReachesItsPlaceIntact) {
  // A desktop started without standard input hands out 0 for its pipes; here
  // 0 is such a pipe, given as the child's standard output while its
  // standard input becomes /dev/null.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(p[1], 0), 0);
  ::close(p[1]);
  auto restore = base::defer([&] {
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
  });

  boost::asio::io_context io;
  StartOptions o;
  o.stdoutFd = 0;
  auto child = start(io.get_executor(), shell("echo through"), o);
  ASSERT_TRUE(child) << child.error().text();
  ::dup2(savedStdin, 0);  // our only writing end of the pipe goes
  auto status = runToEnd(io, child->wait());
  EXPECT_TRUE(status.success()) << status.text();
  char buf[64] = {};
  const auto n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "through\n");
}

}  // namespace
}  // namespace process::testing
