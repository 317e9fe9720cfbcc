// Running a program to its end: what it printed, how it ended, and that a
// time-out, a cancelled context or a cancelled caller stops its whole group
// without waiting for output that something else still holds open.
#include "process/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>

#include "process_test_util.hpp"

namespace process::testing {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

base::Result<RunResult> runNow(Command c, RunOptions o = {}, base::Context ctx = {}) {
  return runToEnd(run(std::move(ctx), std::move(c), o));
}

pid_t firstLineAsPid(const std::string& out) { return static_cast<pid_t>(std::stol(out.substr(0, out.find('\n')))); }

// A file the shell under test writes a process id into. The tests stop the
// run only once it is written: on a loaded machine the shell can take longer
// to get there than any fixed delay.
class PidFile {
 public:
  PidFile() {
    const int fd = ::mkstemp(path_);
    if (fd >= 0) ::close(fd);
  }
  ~PidFile() { ::unlink(path_); }
  std::string path() const { return path_; }

  asio::awaitable<void> written() const {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000; ++i) {
      struct stat st {};
      if (::stat(path_, &st) == 0 && st.st_size > 0) co_return;
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  pid_t pid() const {
    std::ifstream in(path_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  char path_[32] = "/tmp/process-run-pid-XXXXXX";
};

TEST(Run, KeepsTheStreamsApartOrMergesThemInTheOrderWritten) {
  auto apart = runNow(shell("echo out; echo err >&2; echo out2"));
  ASSERT_TRUE(apart) << apart.error().text();
  EXPECT_EQ(apart->out.bytes, "out\nout2\n");
  EXPECT_EQ(apart->err.bytes, "err\n");

  RunOptions merged;
  merged.mergeStderr = true;
  auto one = runNow(shell("echo one; echo two >&2; echo three"), merged);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->out.bytes, "one\ntwo\nthree\n");
  EXPECT_EQ(one->err.bytes, "");
}

TEST(Run, OutputOverTheLimitIsReadAndDroppedSoTheChildNeverBlocks) {
  RunOptions o;
  o.outputLimit = 1000;
  o.timeout = 20s;  // a child stuck on a full pipe shows as a time-out, not a hang
  auto r = runNow(shell("head -c 4000000 /dev/zero; echo small >&2"), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out.bytes, std::string(1000, '\0'));
  EXPECT_TRUE(r->out.truncated);
  EXPECT_EQ(r->err.bytes, "small\n");
  EXPECT_FALSE(r->err.truncated);
  EXPECT_FALSE(r->killed);
  EXPECT_TRUE(r->exit.success()) << r->exit.text();
}

TEST(Run, ReportsTheExitCodeOrTheSignal) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string failure;  // empty: none
  };
  for (const auto& c : std::vector<Case>{{"exit 0", 0, 0, ""},
                                         {"exit 3", 3, 0, "cikis kodu 3"},
                                         {"kill -TERM $$", -1, SIGTERM, "sinyalle bitti: TERM"}}) {
    SCOPED_TRACE(c.script);
    auto r = runNow(shell(c.script));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit.code, c.code);
    EXPECT_EQ(r->exit.signal, c.signal);
    auto failure = r->failure();
    EXPECT_EQ(failure ? failure->text() : "", c.failure);
  }
}

// Neither a time-out nor the child's own end waits for a grandchild that
// holds the output open, whether it stays in the child's group (and dies
// with it) or leaves for a session of its own, out of the group kill's reach.
TEST(Run, AGrandchildHoldingTheOutputOpenDelaysNeitherATimeOutNorTheEnd) {
  struct Grandchild {
    std::string name;
    std::string start;
    bool killedWithTheGroup;
  };
  struct Ending {
    std::string name;
    std::string script;
    bool timesOut;
  };
  for (const auto& g : std::vector<Grandchild>{{"in the group", "sleep 30 &", true},
                                               {"in a session of its own", "setsid sleep 30 &", false}}) {
    for (const auto& e :
         std::vector<Ending>{{"time-out", " echo $!; exec sleep 30", true}, {"exit", " echo $!", false}}) {
      SCOPED_TRACE(g.name + ", " + e.name);
      RunOptions o;
      if (e.timesOut) o.timeout = 1s;  // long enough for a loaded machine to reach the echo
      o.exitGrace = 100ms;
      const auto started = Clock::now();
      auto r = runNow(shell(g.start + e.script), o);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_LT(Clock::now() - started, 5s);
      if (e.timesOut) {
        ASSERT_TRUE(r->killed);
        EXPECT_TRUE(r->killed->is(errTimedOut));
        EXPECT_EQ(r->exit.signal, SIGKILL);
        EXPECT_TRUE(r->failure()->is(errTimedOut));
      } else {
        EXPECT_FALSE(r->killed);
        EXPECT_TRUE(r->exit.success()) << r->exit.text();
        EXPECT_FALSE(r->failure());
      }
      const pid_t grandchild = firstLineAsPid(r->out.bytes);
      if (g.killedWithTheGroup) {
        EXPECT_TRUE(goneWithin(grandchild)) << "the grandchild outlived the run";
      } else {
        ::kill(grandchild, SIGKILL);
      }
    }
  }
}

TEST(Run, TheChildSeesExactlyTheEnvironmentGiven) {
  for (const auto& env : std::vector<std::vector<std::string>>{{}, {"A=1", "B=two words", "EMPTY="}}) {
    auto r = runNow(Command{"/usr/bin/env", {}, env});
    ASSERT_TRUE(r) << r.error().text();
    std::string want;
    for (const auto& e : env) want += e + "\n";
    EXPECT_EQ(r->out.bytes, want);
  }
}

TEST(Run, TheWorkingFolderAndArgvZeroAreTheOnesGiven) {
  Command c = shell("pwd; echo $0");
  c.workDir = "/usr";
  c.argv0 = "-sh";
  auto r = runNow(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out.bytes, "/usr\n-sh\n");
}

TEST(Run, AProgramThatCannotStartFailsWithTheReason) {
  char notExecutable[] = "/tmp/process-run-test-XXXXXX";
  const int fd = ::mkstemp(notExecutable);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Command badFolder = shell("true");
  badFolder.workDir = "/nonexistent-folder";
  struct Case {
    Command command;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{Command{"/nonexistent/prog"}, "/nonexistent/prog baslatilamadi: No such file or directory"},
                         {Command{notExecutable}, std::string(notExecutable) + " baslatilamadi: Permission denied"},
                         {badFolder, "calisma dizini kullanilamiyor: /nonexistent-folder: No such file or directory"},
                         {Command{"/usr/bin/env", {}, {"NOEQUALS"}}, "gecersiz ortam degiskeni: \"NOEQUALS\""},
                         {Command{"/usr/bin/env", {std::string("a\0b", 3)}}, "gecersiz komut: argumanda NUL karakteri"},
                         {Command{}, "gecersiz komut: program yok"}}) {
    auto r = runNow(c.command);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  ::unlink(notExecutable);
}

TEST(Run, TheEndOfTheContextKillsTheGroupAndSaysWhy) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  const PidFile background;
  auto cancelOnceStarted = [&background](base::CancelFunc cancel) -> asio::awaitable<void> {
    co_await background.written();
    cancel();
  };
  auto both = [&](base::Context ctx, base::CancelFunc cancel) -> asio::awaitable<base::Result<RunResult>> {
    asio::co_spawn(co_await asio::this_coro::executor, cancelOnceStarted(cancel), asio::detached);
    Command c = shell("sleep 30 & echo $! > " + background.path() + "; exec sleep 30");
    co_return co_await run(ctx, std::move(c));
  };
  const auto started = Clock::now();
  auto r = runToEnd(both(ctx, cancel));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(Clock::now() - started, 20s);  // far from the sleep's 30 s even when the shell starts slowly
  ASSERT_TRUE(r->killed);
  EXPECT_TRUE(r->killed->is(base::errCanceled));
  EXPECT_EQ(r->exit.signal, SIGKILL);
  ASSERT_GT(background.pid(), 0);
  EXPECT_TRUE(goneWithin(background.pid()));

  // An ended context starts nothing.
  auto none = runNow(shell("echo started"), {}, ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(base::errCanceled));
}

TEST(Run, ACancelledCallerStillLeavesNoProcessBehind) {
  const PidFile child;
  using namespace asio::experimental::awaitable_operators;
  auto race = [&child](Command c) -> asio::awaitable<bool> {
    auto r = co_await (run({}, std::move(c)) || child.written());
    co_return r.index() == 1;
  };
  const auto started = Clock::now();
  EXPECT_TRUE(runToEnd(race(shell("echo $$ > " + child.path() + "; exec sleep 30"))));
  EXPECT_LT(Clock::now() - started, 20s);
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0) << "the child never ran";
  // Reaped by the run itself: not even a zombie of ours is left.
  struct stat st {};
  EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
}

}  // namespace
}  // namespace process::testing
