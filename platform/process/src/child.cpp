#include "process/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "exit_watch.hpp"
#include "spawn.hpp"

namespace process {

namespace asio = boost::asio;

base::Result<Child> start(asio::any_io_executor ex, const Command& command, const StartOptions& options) {
  detail::SpawnSetup setup;
  setup.stdio = {options.stdinFd, options.stdoutFd, options.stderrFd};
  setup.newSession = options.newSession;
  setup.terminal = options.terminal;
  auto pid = detail::spawnProcess(command, setup);
  if (!pid) return base::fail(std::move(pid.error()));
  return Child(*pid, std::make_unique<detail::ExitWatch>(std::move(ex), *pid));
}

Child::Child(pid_t pid, std::unique_ptr<detail::ExitWatch> watch) : pid_(pid), watch_(std::move(watch)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      reapedStatus_(other.reapedStatus_),
      watch_(std::move(other.watch_)) {}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  kill();
  if (watch_->tryReap()) return;
  // SIGKILL ends it within moments, but an I/O thread must not wait for
  // those moments (a process in uninterruptible sleep takes longer).
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Child::signal(int sig) noexcept {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, sig);
  if (::getpgid(pid_) != pid_) ::kill(pid_, sig);
}

void Child::kill() noexcept { signal(SIGKILL); }

asio::awaitable<void> Child::ended() { co_await watch_->ended(); }

asio::awaitable<ExitStatus> Child::wait() {
  for (;;) {
    co_await watch_->ended();
    if (auto status = watch_->tryReap()) {
      reaped_ = true;
      reapedStatus_ = *status;
      co_return *status;
    }
  }
}

std::optional<ExitStatus> Child::status() const {
  if (reaped_) return reapedStatus_;
  return watch_->peek();
}

}  // namespace process
