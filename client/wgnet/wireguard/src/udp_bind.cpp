// Each Open makes a fresh socket with an eventfd beside it; a receive function
// waits in poll on both, so Close wakes it at once. Close then waits for the
// calls in flight to leave before it closes the descriptors, so none of them
// touches a reused number and the port is free for the next Open.
#include "wireguard/udp_bind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/scope.hpp"
#include "base/sprintf.hpp"
#include "wireguard/sock_addr.hpp"

namespace wireguard {
namespace {

constexpr std::size_t kBatch = 32;

base::Error sysError(const char* what, int err) {
  return base::Error(base::sprintf("%s: %s", what, std::strerror(err)));
}

class udpEndpoint final : public Endpoint {
 public:
  sockaddr_storage dst{};
  socklen_t dstLen = 0;

  void ClearSrc() override {}
  IpAddr DstIP() const override { return fromSockAddr(dst).addr; }
  std::uint16_t port() const { return fromSockAddr(dst).port; }
  EndpointBytes DstToBytes() const override {
    EndpointBytes out;
    const auto ip = DstIP();
    std::memcpy(out.data.data(), ip.bytes().data(), ip.bytes().size());
    const auto p = port();
    out.data[ip.bytes().size()] = static_cast<std::uint8_t>(p >> 8);
    out.data[ip.bytes().size() + 1] = static_cast<std::uint8_t>(p);
    out.size = static_cast<std::uint8_t>(ip.bytes().size() + 2);
    return out;
  }
  std::string DstToString() const override {
    const auto ip = DstIP();
    if (!ip.valid()) return "";
    return (ip.is4() ? ip.toString() : "[" + ip.toString() + "]") + ":" + std::to_string(port());
  }
  IpAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
};

base::Result<sockaddr_storage> parseHostPort(std::string_view text, socklen_t& len) {
  auto parsed = AddrPort::parse(text);
  if (!parsed) return base::fail(std::move(parsed.error()));
  auto sa = toSockAddr(*parsed, parsed->addr.is4() ? AF_INET : AF_INET6);
  if (!sa) return base::fail("udp bind: no address");
  len = sa->len;
  return sa->ss;
}

}  // namespace

const base::Error& errBindClosed() {
  static const base::Error err = base::Error::named("use of closed network connection");
  return err;
}

struct udpBind::Socket {
  int fd = -1;
  int wake = -1;
  int family = AF_INET;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable left;
  int inFlight = 0;  // guarded by mu

  ~Socket() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }
  // Counts a call in flight; false once closed.
  bool enter() {
    std::lock_guard lock(mu);
    if (closed.load()) return false;
    ++inFlight;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--inFlight == 0) left.notify_all();
  }
  void close() {
    std::unique_lock lock(mu);
    if (closed.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    left.wait(lock, [&] { return inFlight == 0; });
    release();
  }

  base::Result<std::size_t> receive(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                    std::span<std::shared_ptr<Endpoint>> eps) {
    if (!enter()) return base::fail(errBindClosed());
    const auto leaveLater = base::defer([this] { leave(); });
    const std::size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    for (std::size_t i = 0; i < want; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    for (;;) {
      if (closed.load(std::memory_order_acquire)) return base::fail(errBindClosed());
      const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          sizes[i] = msgs[i].msg_len;
          auto* reuse = dynamic_cast<udpEndpoint*>(eps[i].get());
          if (reuse == nullptr || eps[i].use_count() != 1) {
            eps[i] = std::make_shared<udpEndpoint>();
            reuse = static_cast<udpEndpoint*>(eps[i].get());
          }
          reuse->dst = from[i];
          reuse->dstLen = msgs[i].msg_hdr.msg_namelen;
        }
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // An ICMP error from an earlier send surfaces here; it says nothing about this socket.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return base::fail(sysError("udp receive", errno));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(sysError("udp poll", errno));
      if (fds[1].revents != 0) return base::fail(errBindClosed());
    }
  }
};

udpBind::udpBind(std::string address, std::uint16_t port) : address_(std::move(address)), wantPort_(port) {}

udpBind::~udpBind() { (void)Close(); }

base::Result<OpenedBind> udpBind::Open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (sock_) return base::fail("udp bind: already open");
  socklen_t len = 0;
  const std::uint16_t use = wantPort_ != 0 ? wantPort_ : port;
  auto addr = parseHostPort(
      (address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_) + ":" + std::to_string(use), len);
  if (!addr) return base::fail(addr.error().wrap("udp bind"));
  auto s = std::make_shared<Socket>();
  s->family = addr->ss_family;
  s->fd = ::socket(s->family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return base::fail(sysError("udp socket", errno));
  const int size = 4 << 20;
  ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0) return base::fail(sysError("udp bind", errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  s->port = ntohs(s->family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake < 0) return base::fail(sysError("eventfd", errno));
  // Opening again after a Close keeps the port the peers know.
  wantPort_ = s->port;
  sock_ = s;
  OpenedBind opened;
  opened.port = s->port;
  opened.receivers.push_back([s](std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::span<std::shared_ptr<Endpoint>> eps) { return s->receive(bufs, sizes, eps); });
  return opened;
}

base::Result<void> udpBind::Close() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(sock_);
  }
  if (s) s->close();
  return {};
}

base::Result<void> udpBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  if (!sock_ || !sock_->enter()) return {};
  const auto leaveLater = base::defer([this] { sock_->leave(); });
  if (::setsockopt(sock_->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return base::fail(sysError("udp mark", errno));
  return {};
}

std::size_t udpBind::BatchSize() { return kBatch; }

base::Result<std::shared_ptr<Endpoint>> udpBind::ParseEndpoint(std::string_view text) {
  auto ep = std::make_shared<udpEndpoint>();
  auto addr = parseHostPort(text, ep->dstLen);
  if (!addr) return base::fail(addr.error());
  ep->dst = *addr;
  return std::shared_ptr<Endpoint>(std::move(ep));
}

base::Result<void> udpBind::Send(std::span<const std::span<const std::byte>> bufs, const Endpoint& ep) {
  const auto* to = dynamic_cast<const udpEndpoint*>(&ep);
  if (to == nullptr) return base::fail("udp bind: endpoint of another transport");
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s = sock_;
  }
  if (!s || !s->enter()) return base::fail(errBindClosed());
  const auto leaveLater = base::defer([&s] { s->leave(); });
  // A dual-stack socket reaches IPv4 peers through mapped addresses.
  const auto dst = toSockAddr(fromSockAddr(to->dst), s->family);
  if (!dst) return base::fail("udp send: address of the other family");
  std::size_t done = 0;
  while (done < bufs.size()) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    const std::size_t n = std::min(kBatch, bufs.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<std::byte*>(bufs[done + i].data()), bufs[done + i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&dst->ss);
      msgs[i].msg_hdr.msg_namelen = dst->len;
    }
    const int sent = ::sendmmsg(s->fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (s->closed.load()) return base::fail(errBindClosed());
        pollfd p{s->fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::fail(sysError("udp send", errno));
    }
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

std::uint16_t udpBind::Port() const {
  std::lock_guard lock(mu_);
  return sock_ ? sock_->port : wantPort_;
}

}  // namespace wireguard
