// The service's side of STUN: a UDP socket on the link's host that tells each
// binding request's sender the address and port it was seen from.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sprintf.hpp"
#include "net_coordinator.hpp"
#include "server_impl.hpp"
#include "stun/stun.hpp"

namespace service::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A dual-stack socket sees IPv4 senders as IPv4-mapped IPv6; they are told
// their IPv4 address, as on an IPv4 socket.
stun::AddrPort addrPortOf(const udp::endpoint& from) {
  stun::AddrPort a;
  a.port = from.port();
  auto ip = from.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    a.len = 4;
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    const auto b = ip.to_v6().to_bytes();
    a.len = 16;
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

asio::awaitable<void> stunLoop(std::shared_ptr<udp::socket> s) {
  std::array<std::uint8_t, 2048> datagram{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(datagram), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s->is_open()) co_return;
    // Errors of earlier answers (an ICMP port unreachable) end nothing.
    if (ec) continue;
    const base::ByteView d(datagram.data(), n);
    if (!stun::IsBindingRequest(d)) continue;
    const auto answer = stun::BindingSuccess(*stun::TransactionID(d), addrPortOf(from));
    // Non-blocking: a full send buffer loses the answer, and the client asks again.
    boost::system::error_code ignored;
    s->send_to(asio::buffer(answer), from, 0, ignored);
  }
}

}  // namespace

base::Result<void> Coordinator::startStun(const asio::ip::address& at) {
  auto s = std::make_shared<udp::socket>(impl_.ioc);
  const udp::endpoint ep(at, 0);
  boost::system::error_code ec;
  s->open(ep.protocol(), ec);
  if (!ec) s->bind(ep, ec);
  if (!ec) s->non_blocking(true, ec);
  if (ec) return base::fail(base::errorf("STUN yanitlayicisi %s uzerinde acilamadi: %s", at.to_string(), ec.message()));
  stunPort_ = s->local_endpoint().port();
  impl_.addCloser(impl_.ioc.get_executor(), [s] {
    boost::system::error_code ignored;
    s->close(ignored);
  });
  asio::co_spawn(impl_.ioc, stunLoop(s), asio::detached);
  return {};
}

}  // namespace service::net
