#pragma once
// Starting a long-lived program (a shell, a helper) and owning it until it ends.
//
// The child gets exactly the descriptors named here as 0, 1 and 2 (each a
// duplicate: the caller's stay the caller's) and nothing above 2, default
// signal dispositions and an empty signal mask, and a process group of its
// own, or a session of its own for a terminal. Signals go to that whole
// group, so what the child starts goes with it.
//
// A Child is used on its executor's thread. Until it has been reaped the
// child's process id and group id stay ours (a zombie keeps both), so
// signalling the group never reaches a stranger. A Child dropped before
// wait() returned kills the group and reaps the child without blocking.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "process/command.hpp"

namespace process {

namespace detail {
class ExitWatch;
}

struct StartOptions {
  // Descriptors that become the child's 0, 1 and 2; -1: /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // A session of its own (setsid) instead of only a process group.
  bool newSession = false;
  // A terminal device (a pty's slave) opened in the child as 0, 1 and 2 once
  // it leads its new session, so that it becomes the session's controlling
  // terminal. Implies newSession; the descriptors above are then unused.
  std::string terminal;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Also the id of its process group (and of its session with newSession).
  pid_t pid() const noexcept { return pid_; }

  // `sig` to the child's process group, and to the child itself if it left
  // that group. Nothing once the child has been reaped.
  void signal(int sig) noexcept;
  void kill() noexcept;

  // Returns once the child has ended, without reaping it: its group can still
  // be signalled safely. Several coroutines may await it at once; an Asio
  // cancellation ends the wait with operation_aborted.
  boost::asio::awaitable<void> ended();
  // Returns once the child has ended and reaps it. Called once.
  boost::asio::awaitable<ExitStatus> wait();
  // How the child ended, reaped or not; empty while it runs.
  std::optional<ExitStatus> status() const;

 private:
  friend base::Result<Child> start(boost::asio::any_io_executor ex, const Command& command,
                                   const StartOptions& options);
  Child(pid_t pid, std::unique_ptr<detail::ExitWatch> watch);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus reapedStatus_{};
  std::unique_ptr<detail::ExitWatch> watch_;
};

// Starts `command`. Fails with the reason when the program cannot be started
// (missing, not executable, a bad working folder, a malformed command).
base::Result<Child> start(boost::asio::any_io_executor ex, const Command& command, const StartOptions& options = {});

}  // namespace process
