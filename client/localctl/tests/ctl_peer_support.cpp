#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sprintf.hpp"
#include "ctl_peer.hpp"

namespace localctl::testing {
namespace {

base::Error sysError(std::string_view what) { return base::errorf("%s: %s", std::string(what), std::strerror(errno)); }

base::Result<int> boundSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(sysError("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = sysError("bind " + path);
    ::close(fd);
    return base::fail(err);
  }
  return fd;
}

}  // namespace

base::Result<void> makeStaleSocket(const std::string& path) {
  auto fd = boundSocket(path);
  if (!fd) return base::fail(fd.error());
  ::close(*fd);  // the file stays; nothing accepts on it
  return {};
}

base::Result<std::unique_ptr<CtlPeer>> CtlPeer::start(std::string path, PeerScript script) {
  std::unique_ptr<CtlPeer> p(new CtlPeer());
  p->path_ = std::move(path);
  p->script_ = std::move(script);
  auto fd = boundSocket(p->path_);
  if (!fd) return base::fail(fd.error());
  p->listenFd_ = *fd;
  if (::listen(p->listenFd_, 16) != 0) return base::fail(sysError("listen"));
  if (::pipe2(p->wakeFd_, O_CLOEXEC) != 0) return base::fail(sysError("pipe"));
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

CtlPeer::~CtlPeer() {
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<std::string> CtlPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool CtlPeer::ready(int fd, short events) {
  pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {fd, events, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[0].revents == 0;
}

bool CtlPeer::pause(std::chrono::milliseconds d) {
  pollfd wake{wakeFd_[0], POLLIN, 0};
  return ::poll(&wake, 1, static_cast<int>(d.count())) == 0;
}

void CtlPeer::run() {
  for (;;) {
    if (!ready(listenFd_, POLLIN)) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ++accepted_;
    serve(fd);
    ::close(fd);
  }
}

void CtlPeer::serve(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    if (!ready(fd, POLLIN)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line.substr(0, line.find('\n')));
  }
  for (const auto& chunk : script_.chunks) {
    if (script_.gap.count() > 0 && !pause(script_.gap)) return;
    for (std::size_t sent = 0; sent < chunk.size();) {
      if (!ready(fd, POLLOUT)) return;
      const ssize_t n = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;  // the client went away
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  if (!script_.holdOpen) return;
  for (;;) {
    if (!ready(fd, POLLIN)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ++closedByClient_;
}

}  // namespace localctl::testing
