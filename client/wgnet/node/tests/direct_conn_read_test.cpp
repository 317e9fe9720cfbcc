// The direct socket's read loop with a real path manager: which datagrams go
// to the path manager, which are delivered as the peer's, and which are
// dropped. The peer is a plain UDP socket on 127.0.0.1 holding a discovery key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "direct_conn.hpp"
#include "disco_packet.hpp"
#include "path_mgr.hpp"

namespace {

using namespace std::chrono_literals;
using wgnet::detail::directConn;
using wireguard::AddrPort;
using wireguard::IpAddr;

const std::string kPeerWG = "cGVlci13Zy1rZXktLS0tLS0tLS0tLS0tLS0tLS0tLS0=";
const IpAddr kPeerIP = *IpAddr::parse("10.7.0.2");

// A UDP socket on 127.0.0.1 standing in for the peer.
class udpPeer {
 public:
  udpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof self;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    port_ = ntohs(self.sin_port);
  }
  ~udpPeer() { ::close(fd_); }
  udpPeer(const udpPeer&) = delete;
  udpPeer& operator=(const udpPeer&) = delete;

  AddrPort addr() const { return {*IpAddr::parse("127.0.0.1"), port_}; }
  void sendTo(std::uint16_t port, base::ByteView d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  std::optional<base::Bytes> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::array<std::uint8_t, 2048> buf{};
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return base::Bytes(buf.begin(), buf.begin() + n);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct delivered {
  IpAddr peer;
  base::Bytes packet;
};

struct Rig {
  wgnet::DiscoKey self = *wgnet::GenerateDiscoKey();
  wgnet::DiscoKey peerKey = *wgnet::GenerateDiscoKey();
  wgnet::KeyBytes peerShared = *wgnet::discoShared(self.Pub, peerKey.Priv);  // the peer's view
  std::shared_ptr<directConn> dc;
  std::shared_ptr<wgnet::pathMgr> pm;

  std::mutex mu;
  std::condition_variable arrived;
  std::vector<delivered> got;  // guarded by mu

  Rig() {
    auto opened = directConn::open(base::Logger(), false);
    if (!opened) return;
    dc = *opened;
    std::weak_ptr<directConn> weak = dc;
    pm = std::make_shared<wgnet::pathMgr>(wgnet::pathMgr::Config{
        self,
        {},
        {},
        [weak](const AddrPort& to, base::ByteView pkt) -> base::Result<void> {
          if (auto d = weak.lock()) return d->sendTo(to, pkt);
          return base::fail("gone");
        },
        {},
        {},
        false,
    });
    pm->setPeer(kPeerIP, kPeerWG, peerKey.PubB64());
    dc->start(pm, [this](const IpAddr& peer, base::ByteView pkt) {
      std::lock_guard lock(mu);
      got.push_back({peer, base::Bytes(pkt.begin(), pkt.end())});
      arrived.notify_all();
    });
  }
  ~Rig() {
    if (dc) dc->Close();
  }

  base::Bytes ping() const {
    wgnet::DiscoTxID id{};
    randombytes_buf(id.data(), id.size());
    return *wgnet::sealDisco(peerShared, peerKey, wgnet::discoMsg{wgnet::kDiscoPing, base::Time::now(), id, {}});
  }
  // The pong a ping from `from` brings back, opened.
  std::optional<wgnet::discoMsg> pingAndPong(const udpPeer& from, std::chrono::milliseconds wait = 2s) {
    const auto p = ping();
    EXPECT_EQ(p.size(), 100u);
    from.sendTo(dc->localPort(), p);
    auto answer = from.receive(wait);
    if (!answer) return std::nullopt;
    auto msg = wgnet::openDisco(peerShared, *answer);
    if (!msg) return std::nullopt;
    return *msg;
  }
  // The reader counts a pong once its send returned, which may be after the
  // pong already reached the test: the count once it is `n`, or after 2 s.
  std::int64_t awaitTx(std::int64_t n) const {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (dc->TxPkts.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return dc->TxPkts.load();
  }
  // Waits until `n` packets were delivered in all.
  std::vector<delivered> waitDelivered(std::size_t n) {
    std::unique_lock lock(mu);
    arrived.wait_for(lock, 2s, [&] { return got.size() >= n; });
    return got;
  }
};

base::Bytes filled(std::size_t n, bool discoMagic, std::uint8_t fill) {
  base::Bytes b(n, fill);
  if (discoMagic) std::copy(wgnet::kDiscoMagic.begin(), wgnet::kDiscoMagic.end(), b.begin());
  return b;
}

TEST(DirectConnRead, DemultiplexesByKindAndSource) {
  Rig rig;
  ASSERT_TRUE(rig.dc);
  udpPeer peer;
  udpPeer stranger;

  // A sealed ping goes to the path manager: it answers with a pong that names
  // where it saw the ping, and verifies that source.
  const auto pong = rig.pingAndPong(peer);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, wgnet::kDiscoPong);
  EXPECT_EQ(pong->src.addr, peer.addr().addr);  // the IPv4-mapped source comes back as IPv4
  EXPECT_EQ(pong->src.port, peer.addr().port);
  ASSERT_EQ(rig.pm->lookupSrc(peer.addr()), kPeerIP);
  EXPECT_EQ(rig.awaitTx(1), 1);

  // Plain datagrams: only the verified source's are delivered, as the peer's.
  // Each dropped one is followed by one that is delivered, so its turn has
  // come and gone when that one arrives.
  struct dropCase {
    const char* name;
    const udpPeer& from;
    base::Bytes datagram;
  };
  const dropCase drops[] = {
      {"from a source that is not verified", stranger, filled(148, false, 0x04)},
      {"99 bytes with the magic from a source that is not verified", stranger, filled(99, true, 0x04)},
      {"a disco-sized packet with the magic that does not open", peer, filled(100, true, 0x04)},
  };
  std::size_t want = 0;
  for (const auto& c : drops) {
    SCOPED_TRACE(c.name);
    c.from.sendTo(rig.dc->localPort(), c.datagram);
    const auto marker = filled(60, false, static_cast<std::uint8_t>(0xA0 + want));
    peer.sendTo(rig.dc->localPort(), marker);
    const auto got = rig.waitDelivered(++want);
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.back().peer, kPeerIP);
    EXPECT_EQ(got.back().packet, marker);
  }
  EXPECT_EQ(rig.dc->RxPkts.load(), static_cast<std::int64_t>(want));

  // 99 bytes that begin with the magic are too short for discovery: from the
  // verified source they are a WireGuard packet like any other.
  const auto short99 = filled(99, true, 0x05);
  peer.sendTo(rig.dc->localPort(), short99);
  EXPECT_EQ(rig.waitDelivered(++want).back().packet, short99);

  // A 100-byte ping from the verified source still goes to the path manager.
  const auto again = rig.pingAndPong(peer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, wgnet::kDiscoPong);
  EXPECT_EQ(rig.waitDelivered(want).size(), want);
  EXPECT_EQ(rig.dc->RxPkts.load(), static_cast<std::int64_t>(want));
}

TEST(DirectConnRead, BlackholeReadsNothingAndSendsNothing) {
  Rig rig;
  ASSERT_TRUE(rig.dc);
  udpPeer peer;
  ASSERT_TRUE(rig.pingAndPong(peer));  // verified
  ASSERT_EQ(rig.awaitTx(1), 1);

  rig.dc->blackhole = true;
  EXPECT_FALSE(rig.pingAndPong(peer, 300ms)) << "a ping while blackholed is answered";
  peer.sendTo(rig.dc->localPort(), filled(60, false, 1));
  const auto tx = rig.dc->TxPkts.load();
  const auto sent = rig.dc->sendTo(peer.addr(), filled(60, false, 2));
  EXPECT_TRUE(sent);
  EXPECT_FALSE(peer.receive(300ms));
  EXPECT_EQ(rig.dc->TxPkts.load(), tx);
  EXPECT_EQ(rig.dc->RxPkts.load(), 0);
  EXPECT_TRUE(rig.waitDelivered(0).empty());
}

TEST(DirectConnRead, SendReachesIPv4ThroughTheDualStackSocket) {
  Rig rig;
  ASSERT_TRUE(rig.dc);
  udpPeer peer;
  const auto datagram = filled(33, false, 7);
  ASSERT_TRUE(rig.dc->sendTo(peer.addr(), datagram));
  EXPECT_EQ(peer.receive(2s), datagram);
  EXPECT_EQ(rig.dc->TxPkts.load(), 1);
}

}  // namespace
