// Bridged peers: a UDP socket of the stand-in stands for a peer outside the
// links (wireguard-go, say), so that its WireGuard packets ride the relay.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/sprintf.hpp"
#include "net_coordinator.hpp"
#include "protocol/frame.hpp"
#include "server_impl.hpp"

namespace service::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A WireGuard peer sends a window of datagrams in one burst, faster than the
// stand-in's one thread (busy with the links) reads them; the kernel's
// default buffer holds about a hundred and dropped a quarter of a bulk
// transfer. Beyond the system's limit a privileged process may still force it.
constexpr int kBridgeReceiveBuffer = 4 << 20;

void growReceiveBuffer(udp::socket& s) {
  boost::system::error_code ec;
  s.set_option(udp::socket::receive_buffer_size(kBridgeReceiveBuffer), ec);
  udp::socket::receive_buffer_size got;
  s.get_option(got, ec);
  // The kernel reports twice what it was asked for (its bookkeeping share).
  if (!ec && got.value() >= kBridgeReceiveBuffer) return;
  const int want = kBridgeReceiveBuffer;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
}

}  // namespace

base::Result<std::string> Coordinator::addBridge(const std::string& name, const std::string& wgPubB64,
                                                 const std::string& privateIP, const std::string& udpPeer,
                                                 const std::string& bindAddress) {
  if (name.empty()) return base::fail("kopru esinin adi bos olamaz");
  auto raw = base::decodeBase64Strict(wgPubB64);
  if (!raw || raw->size() != 32) return base::fail(base::errorf("gecersiz WireGuard anahtari: %q", wgPubB64));
  const auto ip = parseIPv4(privateIP);
  if (!ip) return base::fail(base::errorf("gecersiz IPv4 adresi: %q", privateIP));
  auto peer = parseUDPEndpoint(udpPeer, false);
  if (!peer) return base::fail(peer.error());
  auto bind = parseUDPEndpoint(bindAddress, true);
  if (!bind) return base::fail(bind.error());

  auto b = std::make_shared<Bridge>(impl_.ioc);
  b->name = name;
  b->key = wgPubB64;
  b->ip = *ip;
  b->peer = *peer;
  boost::system::error_code ec;
  b->socket.open(bind->protocol(), ec);
  if (!ec) b->socket.bind(*bind, ec);
  if (!ec) b->socket.non_blocking(true, ec);
  if (ec) return base::fail(base::errorf("%s dinlenemiyor: %s", bindAddress, ec.message()));
  growReceiveBuffer(b->socket);
  const std::string bound = endpointText(b->socket.local_endpoint());
  {
    std::lock_guard lock(mu_);
    if (takenLocked(*ip)) return base::fail(base::errorf("%s adresi kullanimda", privateIP));
    for (const auto& [key, n] : nodes_)
      if (key == wgPubB64) return base::fail("bu anahtar kayitli bir dugumun");
    bridges_[*ip] = b;
    ++epoch_;
    sendDeltaLocked(peerOf(*b), {});
  }
  impl_.addCloser(impl_.ioc.get_executor(), [b] {
    boost::system::error_code ignored;
    b->socket.close(ignored);
  });
  asio::co_spawn(impl_.ioc, bridgeLoop(b), asio::detached);
  return bound;
}

asio::awaitable<void> Coordinator::bridgeLoop(std::shared_ptr<Bridge> b) {
  std::vector<char> datagram(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] =
        co_await b->socket.async_receive_from(asio::buffer(datagram), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !b->socket.is_open()) co_return;
    // Errors of earlier sends (an ICMP port unreachable) and strangers' datagrams are ignored.
    if (ec || from != b->peer) continue;
    std::shared_ptr<Link> to;
    {
      std::lock_guard lock(mu_);
      to = b->lastSender.lock();
      if (!to || to->key.empty()) to = newestOnlineLocked();
    }
    if (!to) {
      ++counters_.unknownDestination;
      continue;
    }
    std::string out(protocol::FrameHeaderSize + n, '\0');
    protocol::WriteFrameHeader(frameHeaderOf(out), protocol::FrameNetRelay, relayIdOf(b->ip), ++b->seq, 0);
    std::copy_n(datagram.data(), n, out.data() + protocol::FrameHeaderSize);
    if (deliver(to, std::move(out))) ++counters_.bridgedIn;
  }
}

}  // namespace service::net
