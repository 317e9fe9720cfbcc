#include "socket_watchdog.hpp"

#include <sys/socket.h>

namespace capture {

SocketWatchdog::SocketWatchdog(int fd) : fd_(fd), thread_([this] { run(); }) {}

SocketWatchdog::~SocketWatchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SocketWatchdog::arm(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  cv_.notify_all();
}

bool SocketWatchdog::disarm() {
  std::lock_guard lock(mu_);
  deadline_.reset();
  return fired_;
}

bool SocketWatchdog::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

void SocketWatchdog::run() {
  std::unique_lock lock(mu_);
  while (!stop_ && !fired_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    const auto until = *deadline_;
    cv_.wait_until(lock, until);
    if (deadline_ == until && Clock::now() >= until) {
      fired_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }
}

}  // namespace capture
