#pragma once
// Learning that a child ended without SIGCHLD and without a blocking wait on
// the I/O thread: a pidfd that becomes readable at the end, or, where the
// kernel has no pidfd_open, a look with waitid(WNOHANG|WNOWAIT) on a timer
// that backs off to 50 ms. Neither reaps: the caller reaps once it has
// signalled what it wants while the child's ids are still reserved.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>

#include "process/command.hpp"

namespace process::detail {

class ExitWatch {
 public:
  enum class Mode { Pidfd, Polling };

  // Falls back to polling when a pidfd cannot be had.
  ExitWatch(boost::asio::any_io_executor ex, pid_t pid, Mode mode = Mode::Pidfd);

  bool polling() const noexcept { return !pidfd_; }
  // Several coroutines may await it at once.
  boost::asio::awaitable<void> ended();
  // The status once the child has ended and is reaped now; empty while it runs.
  std::optional<ExitStatus> tryReap();
  // The status once the child has ended, leaving it unreaped; empty while it runs.
  std::optional<ExitStatus> peek() const;

 private:
  bool hasEnded() const;

  boost::asio::any_io_executor ex_;
  pid_t pid_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
};

}  // namespace process::detail
