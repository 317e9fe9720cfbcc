#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "config/private_dir.hpp"

namespace shell {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::string_view kAck = "ok\n";

base::Error sysError(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

base::Result<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return base::fail(fmt::format("soket yolu cok uzun: {}", p));
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One hand-over to the running copy: connect (retried while it is still
// binding its socket), send the line, read "ok".
base::Result<void> handOver(const sockaddr_un& addr, std::string_view message, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(sysError("soket acilamadi"));
    auto closeFd = base::defer([fd] { ::close(fd); });
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if ((errno == ENOENT || errno == ECONNREFUSED) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return base::fail(sysError("calisan kopyaya baglanilamadi"));
    }
    std::string line(message);
    line += '\n';
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return base::fail(sysError("calisan kopyaya yazilamadi"));
    std::string got;
    char buf[8];
    while (got.size() < kAck.size()) {
      if (!waitFor(fd, POLLIN, deadline)) return base::fail("calisan kopya yanit vermedi");
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return base::fail("calisan kopya yanit vermedi");
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (!got.starts_with(kAck)) return base::fail("calisan kopya yanit vermedi");
    return {};
  }
}

}  // namespace

base::Result<std::filesystem::path> instanceDir(const char* runtimeDir, const std::filesystem::path& tmpBase) {
  if (runtimeDir != nullptr && runtimeDir[0] == '/') return std::filesystem::path(runtimeDir);
  auto dir = config::PrivateTempDir("quarno-", tmpBase.string(), ::geteuid());
  if (!dir) return base::fail(base::errorf("kilit klasoru guvenli degil: %w", dir.error()));
  return std::filesystem::path(*dir);
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                      std::string_view id, std::string_view message,
                                                                      std::chrono::milliseconds wait) {
  const std::filesystem::path lockPath = dir / fmt::format("{}.lock", id);
  const std::filesystem::path sockPath = dir / fmt::format("{}.sock", id);
  auto addr = socketAddress(sockPath);
  if (!addr) return std::unexpected(addr.error());

  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return base::fail(sysError("kilit dosyasi acilamadi"));
  auto closeLock = base::defer([lockFd] { ::close(lockFd); });
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(sysError("kilit alinamadi"));
    if (auto ok = handOver(*addr, message, wait); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<SingleInstance>();
  }

  // The lock is ours, so a socket file left there belongs to a copy that died.
  (void)::unlink(sockPath.c_str());
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return base::fail(sysError("soket acilamadi"));
  auto closeListen = base::defer([listenFd] { ::close(listenFd); });
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(listenFd, 16) != 0)
    return base::fail(sysError("tek kopya soketi dinlenemedi"));
  (void)::chmod(sockPath.c_str(), 0600);
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return base::fail(sysError("eventfd acilamadi"));
  closeListen.dismiss();
  std::unique_ptr<SingleInstance> out(new SingleInstance(lockFd, listenFd, stopFd, sockPath));
  closeLock.dismiss();
  return out;
}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  (void)::unlink(socketPath_.c_str());
  ::close(listenFd_);
  ::close(stopFd_);
  ::close(lockFd_);  // releases the flock last, after the socket is gone
}

void SingleInstance::listen(std::function<void(std::string)> onSecond) {
  thread_ = std::thread([this, onSecond = std::move(onSecond)] { serve(onSecond); });
}

void SingleInstance::serve(const std::function<void(std::string)>& onSecond) {
  for (;;) {
    pollfd fds[2] = {{.fd = listenFd_, .events = POLLIN, .revents = 0},
                     {.fd = stopFd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd, onSecond);
    ::close(fd);
  }
}

void SingleInstance::serveOne(int fd, const std::function<void(std::string)>& onSecond) {
  // Only a copy of the same user is answered; the folder already keeps others
  // out, the credentials make sure.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
  // A copy that connects and says nothing must not hold the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    if (line.size() > kMaxMessage || !waitFor(fd, POLLIN, deadline)) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  onSecond(std::move(line));
  (void)::send(fd, kAck.data(), kAck.size(), MSG_NOSIGNAL);
}

}  // namespace shell
