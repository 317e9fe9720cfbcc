// The socket, its read loop and sends. The read loop waits in poll on the
// socket and an eventfd, so Close wakes it at once without closing the
// descriptor under it.
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/sprintf.hpp"
#include "direct_conn_impl.hpp"
#include "disco_packet.hpp"
#include "wireguard/sock_addr.hpp"

namespace wgnet::detail {

namespace {

constexpr std::size_t kReadBuffer = 2048;
constexpr int kReadRetryMs = 20;

base::Error sysError(const char* what, int err) {
  return base::Error(base::sprintf("%s: %s", what, std::strerror(err)));
}

int openSocket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage any{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ::close(fd);
      return -1;
    }
    reinterpret_cast<sockaddr_in6*>(&any)->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in*>(&any)->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  // Room for bursts of WireGuard packets while the reader is busy; the
  // system's limit caps it, and a smaller buffer still works.
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool isDisco(base::ByteView d) {
  return d.size() >= kDiscoMinPacket && d.size() <= kDiscoMaxPacket &&
         std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), d.begin());
}

}  // namespace

directConn::directConn(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

directConn::~directConn() { Close(); }

base::Result<std::shared_ptr<directConn>> directConn::open(base::Logger log, bool allowLoopback) {
  // STUN transaction ids come from libsodium's random source.
  if (sodium_init() < 0) return base::fail("libsodium could not start");
  auto p = std::make_unique<impl>();
  p->log = std::move(log);
  p->allowLoopback = allowLoopback;
  p->family = AF_INET6;
  p->fd = openSocket(AF_INET6);
  if (p->fd < 0) {
    // A machine with IPv6 turned off still reaches IPv4 peers.
    p->family = AF_INET;
    p->fd = openSocket(AF_INET);
  }
  if (p->fd < 0) return base::fail(sysError("udp socket", errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(p->fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    const int err = errno;
    ::close(p->fd);
    return base::fail(sysError("udp socket name", err));
  }
  p->port = wireguard::fromSockAddr(bound).port;
  p->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wake < 0) {
    const int err = errno;
    ::close(p->fd);
    return base::fail(sysError("eventfd", err));
  }
  return std::make_shared<directConn>(std::move(p));
}

void directConn::start(std::shared_ptr<pathMgr> pm, Deliver deliver) {
  impl_->pm = std::move(pm);
  impl_->deliver = std::move(deliver);
  if (impl_->closed.load()) return;
  impl_->reader = std::thread([this] { impl_->readLoop(*this); });
}

void directConn::Close() {
  if (impl_->closed.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  if (impl_->reader.joinable()) {
    // Closed from a delivery or discovery callback: the loop sees `closed`
    // once the callback returns and touches no descriptor after that.
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();
    } else {
      impl_->reader.join();
    }
  }
  impl_->endWaiters();
  std::unique_lock lock(impl_->fdMu);
  ::close(impl_->fd);
  ::close(impl_->wake);
  impl_->fd = impl_->wake = -1;
}

std::uint16_t directConn::localPort() const { return impl_->port; }

base::Result<void> directConn::sendTo(const wireguard::AddrPort& to, base::ByteView datagram) {
  if (blackhole.load(std::memory_order_relaxed)) return {};
  const auto dst = wireguard::toSockAddr(to, impl_->family);
  if (!dst) return base::fail("udp send: address of the other family");
  std::shared_lock lock(impl_->fdMu);
  if (impl_->fd < 0) return base::fail("udp send: socket closed");
  for (;;) {
    const auto n = ::sendto(impl_->fd, datagram.data(), datagram.size(), MSG_DONTWAIT, dst->get(), dst->len);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    return base::fail(sysError("udp send", errno));
  }
  TxPkts.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void directConn::impl::readLoop(directConn& self) {
  std::array<std::uint8_t, kReadBuffer> buf{};
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (!closed.load(std::memory_order_acquire)) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC gives the datagram's real length, so a cut one is never taken
    // for a whole one.
    const auto n =
        ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error is retried a little later; only Close ends the loop.
      const bool idle = errno == EAGAIN;
      fds[1].revents = 0;
      if (::poll(idle ? fds : &fds[1], idle ? 2 : 1, idle ? -1 : kReadRetryMs) < 0 && errno != EINTR)
        ::poll(&fds[1], 1, kReadRetryMs);
      if (fds[1].revents != 0) return;
      continue;
    }
    if (static_cast<std::size_t>(n) > buf.size()) continue;
    if (self.blackhole.load(std::memory_order_relaxed)) continue;
    const base::ByteView d(buf.data(), static_cast<std::size_t>(n));
    if (stun::IsMessage(d)) {
      handleSTUN(d);
      continue;
    }
    const auto src = wireguard::fromSockAddr(from);
    const wireguard::AddrPort peerSrc{unmapAddr(src.addr), src.port};
    if (isDisco(d)) {
      pm->handleDisco(d, peerSrc.addr, peerSrc.port);
      continue;
    }
    if (auto peer = pm->lookupSrc(peerSrc)) {
      self.RxPkts.fetch_add(1, std::memory_order_relaxed);
      deliver(*peer, d);
    }
  }
}

void directConn::impl::handleSTUN(base::ByteView datagram) {
  const auto id = stun::TransactionID(datagram);
  if (!id) return;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu);
    auto it = waiters.find(*id);
    if (it == waiters.end()) return;
    w = it->second;
  }
  const auto got = stun::ParseBindingResponse(datagram, *id);
  if (!got) return;
  wireguard::AddrPort mapped;
  mapped.addr = got->is4() ? wireguard::IpAddr::v4(std::span<const std::uint8_t, 4>(got->ip.data(), 4))
                           : wireguard::IpAddr::v6(std::span<const std::uint8_t, 16>(got->ip.data(), 16));
  mapped.port = got->port;
  // The first answer stands; a second one to the same query is dropped.
  w->offer(mapped);
}

void directConn::impl::endWaiters() {
  std::lock_guard lock(mu);
  for (auto& [id, w] : waiters) w->close();
}

}  // namespace wgnet::detail
