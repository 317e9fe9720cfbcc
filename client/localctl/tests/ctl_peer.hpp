#pragma once
// A control-socket peer for tests: listens on a path and serves each
// connection by a script, one connection at a time, on a thread of its own.
// Every wait of the script ends when the peer is destroyed.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace localctl::testing {

struct PeerScript {
  // Written in order, each after `gap`.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds gap{0};
  // After the last chunk, keep the connection until the client closes it.
  bool holdOpen = false;
};

class CtlPeer {
 public:
  // Binds a socket at `path` (mode as the umask leaves it).
  static base::Result<std::unique_ptr<CtlPeer>> start(std::string path, PeerScript script);
  ~CtlPeer();
  CtlPeer(const CtlPeer&) = delete;
  CtlPeer& operator=(const CtlPeer&) = delete;

  int accepted() const { return accepted_.load(); }
  // The request lines received, without their line feed.
  std::vector<std::string> requests() const;
  // Connections whose client closed them while the peer still held them.
  int closedByClient() const { return closedByClient_.load(); }

 private:
  CtlPeer() = default;
  void run();
  void serve(int fd);
  // Until `fd` is ready for `events`; false once the peer is being destroyed.
  bool ready(int fd, short events);
  // False when the peer is destroyed before `d` has passed.
  bool pause(std::chrono::milliseconds d);

  std::string path_;
  PeerScript script_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByClient_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A socket file with nothing listening behind it, as a crashed agent leaves it.
base::Result<void> makeStaleSocket(const std::string& path);

}  // namespace localctl::testing
