#pragma once
// A local server on kernel sockets that the tunnel benchmarks reach through
// the path they measure, and the client side of its echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

inline bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// `count` round trips of a 64-byte message on a connection already in echo
// mode, after `warm` unmeasured ones; each in microseconds, appended to `us`.
inline bool echoRoundTrips(int fd, int count, int warm, std::vector<double>& us) {
  char msg[64];
  for (int i = 0; i < count + warm; ++i) {
    std::fill(std::begin(msg), std::end(msg), static_cast<char>('a' + i % 26));
    const char sent = msg[0];
    const auto t0 = std::chrono::steady_clock::now();
    if (!writeAll(fd, msg, sizeof msg) || !readExact(fd, msg, sizeof msg) || msg[0] != sent) return false;
    if (i >= warm)
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return true;
}

// The local server: a connection's first byte chooses its job. 'S' then an
// 8-byte count: take that many bytes, answer one byte. 'E': echo 64-byte
// messages until the end. Anything else (or nothing): hold the connection.
// A connection is closed as soon as its job ends, so that whatever forwards
// to this server sees the close.
class LocalServer {
 public:
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections whose job has not ended.
  int open() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      ++accepted_;
      workers_.emplace_back([this, c] {
        serve(c);
        // Closed under the lock, so that the destructor never shuts down a
        // number the kernel has given to another socket.
        std::lock_guard lock(mu_);
        conns_.erase(std::find(conns_.begin(), conns_.end(), c));
        ::close(c);
      });
    }
  }
  static void serve(int c) {
    char mode = 0;
    if (!readExact(c, &mode, 1)) return;
    if (mode == 'S') {
      std::uint64_t left = 0;
      if (!readExact(c, &left, sizeof left)) return;
      std::vector<char> buf(1 << 20);
      while (left > 0) {
        const auto got = ::recv(c, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
        if (got <= 0) return;
        left -= static_cast<std::uint64_t>(got);
      }
      (void)writeAll(c, "k", 1);
      // The client closes first; the answer is not cut short by a reset.
      char b;
      while (::recv(c, &b, 1, 0) > 0) {
      }
    } else if (mode == 'E') {
      char msg[64];
      while (readExact(c, msg, sizeof msg) && writeAll(c, msg, sizeof msg)) {
      }
    } else {
      char b;
      while (::recv(c, &b, 1, 0) > 0) {
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace bench
