#include "exit_watch.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace process::detail {

namespace asio = boost::asio;

ExitWatch::ExitWatch(asio::any_io_executor ex, pid_t pid, Mode mode) : ex_(std::move(ex)), pid_(pid) {
  if (mode != Mode::Pidfd) return;
  // The child is not reaped yet, so the id cannot name another process.
  // The system call itself: glibc 2.36 declares pidfd_open without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  if (fd >= 0) pidfd_.emplace(ex_, fd);
}

bool ExitWatch::hasEnded() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped already (SIGCHLD ignored by someone): nothing left to wait for
  }
  return info.si_pid == pid_;
}

asio::awaitable<void> ExitWatch::ended() {
  if (hasEnded()) co_return;
  if (pidfd_) {
    co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_return;
  }
  // A timer of each waiter's own: a shared one would cancel the other waits on every re-arm.
  asio::steady_timer timer(ex_);
  auto step = std::chrono::milliseconds(1);
  while (!hasEnded()) {
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

std::optional<ExitStatus> ExitWatch::peek() const {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return ExitStatus{};  // reaped by someone else: how it ended is lost
  }
  if (info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{-1, info.si_status};  // CLD_KILLED or CLD_DUMPED
}

std::optional<ExitStatus> ExitWatch::tryReap() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return ExitStatus::fromWait(status);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ExitStatus{};  // reaped by someone else: how it ended is lost
    return std::nullopt;
  }
}

}  // namespace process::detail
