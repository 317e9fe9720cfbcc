#pragma once
// The time-out XCB lacks. XCB blocks without limit in several places: the
// set-up exchange, a reply it reads whole once its header has arrived (an
// 8 MB image arrives in many pieces), a write into a full socket. While
// armed, a deadline that passes shuts the socket down; the blocked call then
// fails as on a lost connection, and the caller learns from disarm() that it
// was the deadline. The socket cannot be used again after that, which is
// what a missed deadline means for its connection anyway.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace capture {

class SocketWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` is a descriptor of the socket that stays open while the watchdog lives.
  explicit SocketWatchdog(int fd);
  ~SocketWatchdog();
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;

  void arm(Clock::time_point deadline);
  // True when the deadline passed while armed (the socket is shut).
  bool disarm();
  bool fired();

 private:
  void run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace capture
