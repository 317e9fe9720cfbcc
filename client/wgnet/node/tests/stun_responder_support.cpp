#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "path_mgr.hpp"
#include "stun_responder.hpp"

namespace wgnet::testing {

namespace {

void put16(base::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

stunResponder::stunResponder(Answer answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) std::abort();
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
  port_ = ntohs(self.sin_port);
  thread_ = std::thread([this] { serve(); });
}

stunResponder::~stunResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

wireguard::AddrPort stunResponder::addr() const { return {*wireguard::IpAddr::parse("127.0.0.1"), port_}; }

std::string stunResponder::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void stunResponder::serve() {
  std::array<std::uint8_t, 2048> buf{};
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n != static_cast<ssize_t>(stun::kHeaderLen) || buf[0] != 0x00 || buf[1] != 0x01) continue;
    stun::TxID id{};
    std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
    const int count = ++requests_;
    for (const auto& d : answer_(id, count)) {
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
}

std::shared_ptr<detail::directConn> openStarted() {
  auto dc = detail::directConn::open(base::Logger(), false);
  EXPECT_TRUE(dc.has_value());
  if (!dc) return nullptr;
  auto key = GenerateDiscoKey();
  EXPECT_TRUE(key.has_value());
  if (!key) return nullptr;
  auto pm = std::make_shared<pathMgr>(pathMgr::Config{*key, {}, {}, {}, {}, {}, false});
  (*dc)->start(pm, [](const wireguard::IpAddr&, base::ByteView) { ADD_FAILURE() << "nothing is delivered"; });
  return *dc;
}

base::Bytes stunAttr(std::uint16_t type, const base::Bytes& value) {
  base::Bytes a;
  put16(a, type);
  put16(a, static_cast<std::uint16_t>(value.size()));
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4 != 0) a.push_back(0);
  return a;
}

base::Bytes mappedValue(const wireguard::AddrPort& to) {
  base::Bytes v{0, static_cast<std::uint8_t>(to.addr.is4() ? 1 : 2)};
  put16(v, to.port);
  const auto ip = to.addr.bytes();
  v.insert(v.end(), ip.begin(), ip.end());
  return v;
}

base::Bytes xorMappedAttr(const wireguard::AddrPort& to, const stun::TxID& id) {
  stun::AddrPort mapped;
  mapped.len = static_cast<std::uint8_t>(to.addr.bytes().size());
  std::copy(to.addr.bytes().begin(), to.addr.bytes().end(), mapped.ip.begin());
  mapped.port = to.port;
  const auto whole = stun::BindingSuccess(id, mapped);
  return base::Bytes(whole.begin() + stun::kHeaderLen, whole.end());
}

base::Bytes bindingResponse(const stun::TxID& id, const std::vector<base::Bytes>& attrs,
                            std::optional<std::uint16_t> length) {
  base::Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  base::Bytes m;
  put16(m, 0x0101);
  put16(m, length.value_or(static_cast<std::uint16_t>(body.size())));
  m.insert(m.end(), stun::kMagicCookie.begin(), stun::kMagicCookie.end());
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace wgnet::testing
