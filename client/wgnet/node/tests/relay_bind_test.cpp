// The relay transport: frames out through the pump, payloads in to the
// device's receive thread, and the Open/Close cycle of that thread.
#include "wgnet/relay_bind.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <set>
#include <thread>

#include "base/context.hpp"
#include "frame_pool.hpp"
#include "wgnet_testkit/recording_transport.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Bytes = std::vector<std::byte>;

Bytes packet(std::size_t n, std::uint8_t fill = 0xab) { return Bytes(n, std::byte{fill}); }

wireguard::IpAddr ip(std::string_view text) { return *wireguard::IpAddr::parse(text); }

using wgtest::recordingTransport;

class RelayBindTest : public ::testing::Test {
 protected:
  // Runs the pump until it has sent `frames` frames in all, then stops it.
  void pumpUntil(std::size_t frames) {
    auto [ctx, cancel] = base::withCancel(base::Context());
    bool ended = false;
    asio::co_spawn(
        io,
        [](std::shared_ptr<relayBind> b, base::Context c, std::shared_ptr<Transport> t,
           bool& e) -> asio::awaitable<void> {
          co_await relayBind::pumpOut(std::move(b), std::move(c), std::move(t));
          e = true;
        }(bind, ctx, tr, ended),
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sent() < frames && std::chrono::steady_clock::now() < deadline) io.run_for(1ms);
    cancel();
    while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(1ms);
    io.restart();
    EXPECT_TRUE(ended) << "the pump did not end with its context";
  }
  std::size_t sent() const {
    std::size_t n = 0;
    for (const auto& b : tr->batches) n += b.size();
    return n;
  }
  std::vector<base::Bytes> allFrames() const {
    std::vector<base::Bytes> out;
    for (const auto& b : tr->batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  base::Result<void> send(const Bytes& p, const wireguard::Endpoint& ep) {
    const std::span<const std::byte> one(p);
    return bind->Send(std::span(&one, 1), ep);
  }

  asio::io_context io;
  std::shared_ptr<detail::framePool> pool = std::make_shared<detail::framePool>(1024);
  std::shared_ptr<relayBind> bind = relayBind::make(pool);
  std::shared_ptr<recordingTransport> tr = std::make_shared<recordingTransport>();
  relayEP peer{ip("100.64.0.2")};
};

TEST_F(RelayBindTest, PacketsLeaveAsNumberedKind8FramesToThePeersAddress) {
  const struct {
    const char* name;
    std::size_t size;
    bool sent;
  } cases[] = {
      {"small", 1, true},         {"empty", 0, true}, {"largest", 2034, true}, {"one byte over", 2035, false},
      {"far over", 65000, false},
  };
  std::vector<std::size_t> wantSizes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send(packet(c.size), peer));
    if (c.sent) wantSizes.push_back(c.size);
  }
  // An oversized packet is lost without a trace.
  EXPECT_EQ(bind->TrafficStats().RelayTx, static_cast<std::int64_t>(wantSizes.size()));
  EXPECT_EQ(bind->Dropped(), 0);

  pumpUntil(wantSizes.size());
  const auto frames = allFrames();
  ASSERT_EQ(frames.size(), wantSizes.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames[i];
    ASSERT_EQ(f.size(), 14 + wantSizes[i]);
    // Kind 8, id 100.64.0.2, sequence from 1 on, flags 0.
    const base::Bytes header{8, 0, 0, 0, 0, 100, 64, 0, 2, 0, 0, 0, static_cast<std::uint8_t>(i + 1), 0};
    EXPECT_EQ(base::Bytes(f.begin(), f.begin() + 14), header);
    EXPECT_TRUE(std::all_of(f.begin() + 14, f.end(), [](std::uint8_t b) { return b == 0xab; }));
  }
  EXPECT_EQ(frames[2].size(), 2048u);
}

TEST_F(RelayBindTest, AFullOutgoingQueueCountsOnlyDropped) {
  for (std::size_t i = 0; i < relayBind::kQueueCapacity; ++i) ASSERT_TRUE(send(packet(10), peer));
  EXPECT_EQ(bind->TrafficStats().RelayTx, 512);
  ASSERT_TRUE(send(packet(10), peer));
  EXPECT_EQ(bind->Dropped(), 1);
  EXPECT_EQ(bind->TrafficStats().RelayTx, 512);
}

TEST_F(RelayBindTest, SendRefusesAnEndpointOfAnotherTransport) {
  struct otherEP final : wireguard::Endpoint {
    void ClearSrc() override {}
    wireguard::IpAddr DstIP() const override { return ip("100.64.0.2"); }
    wireguard::EndpointBytes DstToBytes() const override { return {}; }
    std::string DstToString() const override { return "100.64.0.2:51820"; }
    wireguard::IpAddr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return ""; }
  } other;
  auto r = send(packet(10), other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "beklenmeyen endpoint");
  EXPECT_EQ(bind->TrafficStats().RelayTx, 0);
}

TEST_F(RelayBindTest, EndpointsKeepTheAddressAndShowPortOne) {
  const struct {
    std::string_view text;
    std::string shown;  // empty: the text does not parse
    std::size_t bytes;
  } cases[] = {
      {"10.0.0.5:53", "10.0.0.5:1", 4},
      {"100.64.0.2:51820", "100.64.0.2:1", 4},
      {"[fd00::1]:53", "[fd00::1]:1", 16},
      {"10.0.0.5", "", 0},
      {"host:53", "", 0},
      {"10.0.0.5:70000", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = bind->ParseEndpoint(c.text);
    if (c.shown.empty()) {
      EXPECT_FALSE(ep);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().text();
    EXPECT_EQ((*ep)->DstToString(), c.shown);
    EXPECT_EQ((*ep)->DstToBytes().size, c.bytes);
    EXPECT_FALSE((*ep)->SrcIP().valid());
    EXPECT_EQ((*ep)->SrcToString(), "");
  }
  const relayEP p(ip("100.64.0.2"));
  const std::uint8_t want[] = {100, 64, 0, 2};
  EXPECT_TRUE(std::ranges::equal(p.DstToBytes().view(), want));
  EXPECT_EQ(relayEP(wireguard::IpAddr()).DstToBytes().size, 0);
}

// One receive on the device's side; its outcome, the bytes and the sender.
struct received {
  base::Result<std::size_t> n;
  Bytes data;
  std::shared_ptr<wireguard::Endpoint> ep;
};

received receiveOnce(const wireguard::ReceiveFunc& fn, std::size_t room = 4096,
                     std::shared_ptr<wireguard::Endpoint> slot = nullptr) {
  Bytes buf(room);
  std::span<std::byte> bufs[] = {buf};
  std::size_t sizes[1] = {};
  std::shared_ptr<wireguard::Endpoint> eps[1] = {std::move(slot)};
  auto n = fn(bufs, sizes, eps);
  buf.resize(n ? sizes[0] : 0);
  return {n, buf, eps[0]};
}

TEST_F(RelayBindTest, IncomingPayloadsComeFromTheLow32BitsOfTheId) {
  auto opened = bind->Open(51820);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, 1);
  ASSERT_EQ(opened->receivers.size(), 1u);
  EXPECT_EQ(bind->BatchSize(), 1u);
  const auto& receive = opened->receivers[0];

  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  bind->deliver(0xffffffff0a000001ull, payload);
  auto r = receiveOnce(receive);
  ASSERT_TRUE(r.n);
  EXPECT_EQ(*r.n, 1u);
  EXPECT_EQ(r.data, (Bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}}));
  EXPECT_EQ(r.ep->DstIP(), ip("10.0.0.1"));
  EXPECT_EQ(r.ep->DstToString(), "10.0.0.1:1");

  // A direct packet keeps its given sender and counts no relay frame.
  bind->deliverIP(ip("100.64.0.9"), payload);
  // The slot's endpoint, ours and held by nobody else, is reused in place.
  auto* before = r.ep.get();
  r = receiveOnce(receive, 3, std::move(r.ep));
  ASSERT_TRUE(r.n);
  EXPECT_EQ(r.ep.get(), before);
  EXPECT_EQ(r.ep->DstIP(), ip("100.64.0.9"));
  EXPECT_EQ(r.data.size(), 3u) << "cut to the buffer";
  EXPECT_EQ(bind->TrafficStats().RelayRx, 1);
  EXPECT_EQ(bind->Dropped(), 0);
  bind->Close();
}

TEST_F(RelayBindTest, IncomingPayloadsOverTheFrameBoundOrAFullQueueAreDroppedAndCounted) {
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  const base::Bytes largest(2034, 7), over(2035, 7), huge(1 << 20, 7);
  bind->deliver(1, over);
  bind->deliver(1, huge);
  bind->deliverIP(ip("10.0.0.2"), over);
  EXPECT_EQ(bind->Dropped(), 3);
  EXPECT_EQ(bind->TrafficStats().RelayRx, 2);
  bind->deliver(1, largest);
  EXPECT_EQ(receiveOnce(opened->receivers[0]).data.size(), 2034u);

  for (std::size_t i = 0; i < relayBind::kQueueCapacity; ++i) bind->deliver(1, largest);
  EXPECT_EQ(bind->Dropped(), 3);
  bind->deliver(1, largest);
  EXPECT_EQ(bind->Dropped(), 4);
  bind->Close();
}

TEST_F(RelayBindTest, CloseEndsAWaitingReceiveAndALaterOpenReceivesAgain) {
  auto first = bind->Open(0);
  ASSERT_TRUE(first);
  auto waiting = std::async(std::launch::async, [&] { return receiveOnce(first->receivers[0]); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(bind->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.n);
  EXPECT_TRUE(r.n.error().is(wireguard::errBindClosed()));
  EXPECT_TRUE(bind->Close()) << "a second Close also succeeds";

  auto second = bind->Open(0);
  ASSERT_TRUE(second);
  const std::uint8_t payload[] = {9};
  bind->deliver(0x0a000002, payload);
  // The first Open's function stays closed and leaves the packet alone.
  EXPECT_FALSE(receiveOnce(first->receivers[0]).n);
  r = receiveOnce(second->receivers[0]);
  ASSERT_TRUE(r.n);
  EXPECT_EQ(r.ep->DstIP(), ip("10.0.0.2"));
  bind->Close();
}

TEST_F(RelayBindTest, AVerifiedDirectPathTakesThePacketAndAFailedOneFallsBackToTheRelay) {
  std::vector<std::string> failed;
  bool sendWorks = true;
  const auto direct = *wireguard::AddrPort::parse("198.51.100.7:41641");
  bind->attachDirect(directRoute{
      .route = [&](const wireguard::IpAddr& p) -> std::optional<wireguard::AddrPort> {
        if (p == ip("100.64.0.2")) return direct;
        return std::nullopt;
      },
      .send = [&](const wireguard::AddrPort&, std::span<const std::byte>) -> base::Result<void> {
        if (sendWorks) return {};
        return base::fail("unreachable");
      },
      .failDirect = [&](const wireguard::IpAddr& p,
                        const wireguard::AddrPort& to) { failed.push_back(p.toString() + " " + to.addr.toString()); },
  });
  ASSERT_TRUE(send(packet(10), peer));
  EXPECT_EQ(bind->TrafficStats().DirectTx, 1);
  EXPECT_EQ(bind->TrafficStats().RelayTx, 0);

  sendWorks = false;
  ASSERT_TRUE(send(packet(10), peer));
  EXPECT_EQ(failed, std::vector<std::string>{"100.64.0.2 198.51.100.7"});
  EXPECT_EQ(bind->TrafficStats().DirectTx, 1);
  EXPECT_EQ(bind->TrafficStats().RelayTx, 1);
  // A peer without a direct path goes by relay without asking the socket.
  ASSERT_TRUE(send(packet(10), relayEP(ip("100.64.0.3"))));
  EXPECT_EQ(bind->TrafficStats().RelayTx, 2);
  EXPECT_EQ(failed.size(), 1u);
}

TEST_F(RelayBindTest, ThePumpSendsEveryWaitingFrameAsOneBatchUpTo512KiBAndReturnsTheBuffers) {
  // 300 full frames: 256 of them are 512 KiB.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(send(packet(relayBind::kMaxPacket), peer));
  EXPECT_EQ(pool->idle(), 0u);
  tr->fail = true;  // a failed send changes nothing for the pump
  pumpUntil(300);
  ASSERT_EQ(tr->batches.size(), 2u);
  EXPECT_EQ(tr->batches[0].size(), 256u);
  EXPECT_EQ(tr->batches[1].size(), 44u);
  const auto frames = allFrames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint32_t seq = (std::uint32_t{frames[i][9]} << 24) | (std::uint32_t{frames[i][10]} << 16) |
                              (std::uint32_t{frames[i][11]} << 8) | frames[i][12];
    ASSERT_EQ(seq, i + 1) << "in the order sent";
  }
  EXPECT_EQ(pool->idle(), 300u);
  // The buffers are used again, at their full length.
  ASSERT_TRUE(send(packet(3), peer));
  EXPECT_EQ(pool->idle(), 299u);
}

TEST_F(RelayBindTest, SendersOnSeveralThreadsEachGetTheirOwnSequenceNumber) {
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (void)send(packet(8), peer);
    });
  for (auto& t : senders) t.join();
  pumpUntil(400);
  std::set<std::uint32_t> seqs;
  for (const auto& f : allFrames())
    seqs.insert((std::uint32_t{f[9]} << 24) | (std::uint32_t{f[10]} << 16) | (std::uint32_t{f[11]} << 8) | f[12]);
  ASSERT_EQ(seqs.size(), 400u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 400u);
}

TEST(FramePool, ReusesAtFullLengthAndKeepsABoundedNumberIdle) {
  detail::framePool pool(1);
  auto a = pool.take(), b = pool.take();
  a->len = 20;
  auto* reused = a.get();
  pool.give(std::move(a));
  pool.give(std::move(b));  // one over the bound: freed
  EXPECT_EQ(pool.idle(), 1u);
  auto again = pool.take();
  EXPECT_EQ(again.get(), reused);
  EXPECT_EQ(again->len, detail::kFrameBufferSize);
  EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
}  // namespace wgnet
