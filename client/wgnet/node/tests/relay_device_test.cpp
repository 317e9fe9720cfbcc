// Two of our WireGuard devices whose only way to each other is their relay
// transports and a service in between that forwards kind-8 frames, as the
// real one does: the id rewritten to the sender's address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/context.hpp"
#include "fakes_support.hpp"
#include "wgnet/relay_bind.hpp"
#include "wireguard/device.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using wgtest::ipv4;
using wgtest::MemoryTun;

// The service's side of one node's link: frames it sends reach the peer's
// bind with the sender's address in the low half of the id (the high half
// holds junk the receiver must ignore).
class forwardingService final : public Transport {
 public:
  forwardingService(wireguard::IpAddr self, std::weak_ptr<relayBind> peer, wireguard::IpAddr peerIP)
      : self_(self), peer_(std::move(peer)), peerIP_(peerIP) {}

  asio::awaitable<base::Result<void>> SendBinary(base::Context, base::ByteView frame) override {
    forward(frame);
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<void>> SendEncoded(base::Context, std::string, std::string_view) override {
    co_return base::Result<void>();
  }
  asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context, std::span<const base::ByteView> frames) override {
    for (const auto& f : frames) forward(f);
    co_return base::Result<void>();
  }
  std::atomic<int> misaddressed{0};

 private:
  void forward(base::ByteView frame) {
    auto f = protocol::DecodeBodyFrame(frame);
    if (!f || f->kind != protocol::FrameNetRelay || f->id != protocol::IPToRelayID(peerIP_.bytes())) {
      ++misaddressed;
      return;
    }
    if (auto peer = peer_.lock())
      peer->deliver(0xfeedface00000000ull | protocol::IPToRelayID(self_.bytes()), f->payload);
  }
  wireguard::IpAddr self_;
  std::weak_ptr<relayBind> peer_;
  wireguard::IpAddr peerIP_;
};

TEST(RelayDevice, TwoDevicesHandshakeAndTalkThroughTheRelay) {
  const auto ipA = *wireguard::IpAddr::parse("100.64.0.1"), ipB = *wireguard::IpAddr::parse("100.64.0.2");
  auto bindA = relayBind::make(), bindB = relayBind::make();
  auto toB = std::make_shared<forwardingService>(ipA, bindB, ipB);
  auto toA = std::make_shared<forwardingService>(ipB, bindA, ipA);

  // The agent's one I/O thread runs both pumps.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  auto [stop, cancel] = base::withCancel(base::Context());
  asio::co_spawn(io, relayBind::pumpOut(bindA, stop, toB), asio::detached);
  asio::co_spawn(io, relayBind::pumpOut(bindB, stop, toA), asio::detached);
  std::thread ioThread([&] { io.run(); });

  auto tunA = std::make_shared<MemoryTun>(), tunB = std::make_shared<MemoryTun>();
  const auto keyA = wireguard::generatePrivateKeyHex(), keyB = wireguard::generatePrivateKeyHex();
  wireguard::Device a(tunA, bindA, base::Logger::discard()), b(tunB, bindB, base::Logger::discard());
  ASSERT_TRUE(a.IpcSet("private_key=" + keyA + "\npublic_key=" + *wireguard::publicKeyHex(keyB) +
                       "\nallowed_ip=100.64.0.2/32\nendpoint=100.64.0.2:51820\n"));
  ASSERT_TRUE(b.IpcSet("private_key=" + keyB + "\npublic_key=" + *wireguard::publicKeyHex(keyA) +
                       "\nallowed_ip=100.64.0.1/32\nendpoint=100.64.0.1:1\n"));
  ASSERT_TRUE(a.Up());
  ASSERT_TRUE(b.Up());

  // Generous waits: the first packet waits for the handshake, and a loaded
  // machine (CI) can hold the device threads back for seconds.
  constexpr auto patience = std::chrono::seconds(15);
  for (std::size_t size : {1u, 100u, 1372u}) {
    SCOPED_TRACE(size);
    const auto there = ipv4("100.64.0.1", "100.64.0.2", size);
    tunA->inject(there);
    EXPECT_EQ(tunB->written(patience), there);
    const auto back = ipv4("100.64.0.2", "100.64.0.1", size);
    tunB->inject(back);
    EXPECT_EQ(tunA->written(patience), back);
  }
  EXPECT_EQ(a.Peer(*wireguard::publicKeyHex(keyB))->endpoint, "100.64.0.2:1");
  EXPECT_EQ(b.Peer(*wireguard::publicKeyHex(keyA))->endpoint, "100.64.0.1:1");
  EXPECT_EQ(toA->misaddressed + toB->misaddressed, 0);
  EXPECT_GE(bindA->TrafficStats().RelayTx, 4);
  EXPECT_GE(bindB->TrafficStats().RelayRx, 4);
  EXPECT_EQ(bindA->Dropped() + bindB->Dropped(), 0);

  // Closing the devices closes the binds: their receive threads end, or
  // these calls would not return.
  a.Close();
  b.Close();
  cancel();
  work.reset();
  ioThread.join();
}

}  // namespace
}  // namespace wgnet
