#pragma once
// One desktop per user. The first copy holds an exclusive flock on
// "<id>.lock" and listens on the Unix socket "<id>.sock" beside it; a later
// copy finds the lock taken, connects, hands over one line (its arguments and
// working folder as JSON) and waits for "ok" before it ends. No session bus
// is needed, and a copy that died leaves only a lock nobody holds and a
// socket the next first copy replaces.
//
// The folder is $XDG_RUNTIME_DIR, or a per-user folder under the temporary
// folder that must be ours and 0700: a fixed name in a shared folder is
// checked, never trusted.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace shell {

// The application's reverse-DNS name, a dot and a fixed UUID (55 characters).
inline constexpr std::string_view kInstanceID = "com.quarno.desktop.5f0c2a9e-8d41-4b7a-9c3e-2e6b1f4d7a90";

// `runtimeDir` when it is a non-empty absolute path (the value of
// $XDG_RUNTIME_DIR), else "<tmpBase>/quarno-<uid>", created 0700 when missing;
// an existing one that is a link, not ours or open to others is refused.
base::Result<std::filesystem::path> instanceDir(const char* runtimeDir, const std::filesystem::path& tmpBase);

class SingleInstance {
 public:
  // Takes the lock and binds the socket, giving the running copy's side; or,
  // when another copy holds the lock, hands `message` (one line, no line
  // feed) to it and gives nullptr. A hand-over that gets no "ok" within
  // `wait` fails.
  static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir, std::string_view id,
                                                               std::string_view message,
                                                               std::chrono::milliseconds wait);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts hand-overs on a thread of its own until destruction; `onSecond`
  // gets each message (at most 64 KiB) from a copy of the same user.
  void listen(std::function<void(std::string)> onSecond);

 private:
  SingleInstance(int lockFd, int listenFd, int stopFd, std::filesystem::path socketPath)
      : lockFd_(lockFd), listenFd_(listenFd), stopFd_(stopFd), socketPath_(std::move(socketPath)) {}
  void serve(const std::function<void(std::string)>& onSecond);
  void serveOne(int fd, const std::function<void(std::string)>& onSecond);

  int lockFd_;
  int listenFd_;
  int stopFd_;  // eventfd that ends the accept loop
  std::filesystem::path socketPath_;
  std::thread thread_;
};

}  // namespace shell
