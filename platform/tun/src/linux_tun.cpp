// The descriptor is non-blocking and every wait is a poll on it and on an
// eventfd that Close signals: a thread blocked in read() on a TUN descriptor
// stays blocked when another thread closes it, so closing alone would never
// wake a reader. Close waits for the calls in flight to leave before it
// closes the descriptors, so none of them can touch a reused number.
#include "tun/linux_tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/scope.hpp"
#include "base/sprintf.hpp"

namespace tun {
namespace {

constexpr std::size_t kBatch = 32;

base::Error sysError(const char* what, int err) {
  return base::Error(base::sprintf("%s: %s", what, std::strerror(err)));
}

// A refusal of the device carries errPermission() as its cause.
base::Error createError(const char* what, int err) {
  auto e = sysError(what, err);
  if (err == EPERM || err == EACCES) return base::Error(e.text(), errPermission());
  return e;
}

// Runs an interface ioctl on a throw-away socket.
base::Result<ifreq> interfaceIoctl(unsigned long request, ifreq req) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(sysError("socket", errno));
  const auto closeSocket = base::defer([s] { ::close(s); });
  if (::ioctl(s, request, &req) != 0) return base::fail(sysError("tun ioctl", errno));
  return req;
}

class LinuxTun final : public Device {
 public:
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override { (void)Close(); }

  base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    if (bufs.empty()) return std::size_t{0};
    auto guard = enter();
    if (!guard) return base::fail(errClosed());
    for (;;) {
      std::size_t n = 0;
      while (n < bufs.size() && n < sizes.size()) {
        const auto room = bufs[n].size() > offset ? bufs[n].size() - offset : 0;
        const auto got = ::read(fd_, bufs[n].data() + offset, room);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;  // hand out what was read; the error comes back next time
          return base::fail(sysError("tun read", errno));
        }
        sizes[n++] = static_cast<std::size_t>(got);
      }
      if (n > 0) return n;
      if (auto waited = wait(POLLIN); !waited) return base::fail(waited.error());
    }
  }

  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) override {
    auto guard = enter();
    if (!guard) return base::fail(errClosed());
    std::size_t n = 0;
    for (const auto& buf : bufs) {
      if (buf.size() < offset)
        return base::fail(base::sprintf("tun write: buffer of %d bytes before offset %d", buf.size(), offset));
      for (;;) {
        if (::write(fd_, buf.data() + offset, buf.size() - offset) >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (auto waited = wait(POLLOUT); !waited) return base::fail(waited.error());
          continue;
        }
        return base::fail(sysError("tun write", errno));
      }
      ++n;
    }
    return n;
  }

  base::Result<int> MTU() override {
    ifreq req{};
    std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    auto got = interfaceIoctl(SIOCGIFMTU, req);
    if (!got) return base::fail(got.error());
    return got->ifr_mtu;
  }

  base::Result<std::string> Name() override { return name_; }

  base::Result<Event> NextEvent() override {
    std::unique_lock lock(mu_);
    if (!upReported_ && !closed_) {
      upReported_ = true;
      return Event::Up;
    }
    changed_.wait(lock, [this] { return closed_; });
    return base::fail(errClosed());
  }

  int File() override { return fd_; }

  base::Result<void> Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    changed_.notify_all();
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    ::close(fd_);
    ::close(wake_);
    return {};
  }

  std::size_t BatchSize() override { return kBatch; }

 private:
  // Counts a call in flight; empty once the device is closed.
  class InFlight {
   public:
    explicit InFlight(LinuxTun* self) : self_(self) {}
    InFlight(InFlight&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (self_ == nullptr) return;
      std::lock_guard lock(self_->mu_);
      if (--self_->inFlight_ == 0) self_->changed_.notify_all();
    }

   private:
    LinuxTun* self_;
  };
  std::optional<InFlight> enter() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    ++inFlight_;
    return std::optional<InFlight>(std::in_place, this);
  }

  // Waits until the descriptor is ready for `events` or Close was called.
  base::Result<void> wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fail(sysError("tun poll", errno));
      }
      if (fds[1].revents != 0) return base::fail(errClosed());
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::fail(base::Error("tun device failed"));
      return {};
    }
  }

  const int fd_;
  const int wake_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;       // guarded by mu_
  bool upReported_ = false;   // guarded by mu_
  std::size_t inFlight_ = 0;  // guarded by mu_
};

}  // namespace

const base::Error& errPermission() {
  static const base::Error err = base::Error::named("tun: permission denied");
  return err;
}

base::Result<std::unique_ptr<Device>> createTUN(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ)
    return base::fail(base::sprintf("tun name %q is longer than %d bytes", name, IFNAMSIZ - 1));
  if (mtu <= 0) return base::fail(base::sprintf("tun mtu %d is not positive", mtu));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(createError("open /dev/net/tun", errno));
  auto closeFd = base::defer([fd] { ::close(fd); });
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) return base::fail(createError("tun create", errno));
  std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  ifreq mtuReq{};
  std::strncpy(mtuReq.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  mtuReq.ifr_mtu = mtu;
  if (auto set = interfaceIoctl(SIOCSIFMTU, mtuReq); !set) return base::fail(set.error().wrap("tun mtu"));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::fail(sysError("eventfd", errno));
  closeFd.dismiss();
  return std::unique_ptr<Device>(std::make_unique<LinuxTun>(fd, wake, std::move(actual)));
}

}  // namespace tun
