// Two of our devices joined by in-memory binds: sessions, cryptokey routing,
// hostile datagrams, the timer table under an injected clock, cookies and
// the life cycle.
#include "wireguard/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fakes_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wgtest;

struct Sent {
  std::string from;
  std::uint8_t type;
  std::size_t size;
};

// Device a (10.0.0.1) and device b (10.0.0.2), each the other's only peer.
struct Pair {
  std::shared_ptr<MemoryTun> tunA = std::make_shared<MemoryTun>(), tunB = std::make_shared<MemoryTun>();
  std::shared_ptr<MemoryBind> bindA = std::make_shared<MemoryBind>("192.0.2.1:51820"),
                              bindB = std::make_shared<MemoryBind>("192.0.2.2:51820");
  std::string keyA = wireguard::generatePrivateKeyHex(), keyB = wireguard::generatePrivateKeyHex();
  std::string pubA = *wireguard::publicKeyHex(keyA), pubB = *wireguard::publicKeyHex(keyB);
  ManualClock clock;
  std::unique_ptr<wireguard::Device> a, b;

  std::mutex mu;
  std::vector<Sent> sent;        // every datagram on the wire
  std::vector<Packet> captured;  // copies of datagrams that `keep` accepted
  std::function<bool(const std::string&, const Packet&)> drop, keep;

  explicit Pair(bool manualClock = false, wireguard::DeviceOptions opt = {}) {
    MemoryBind::connect(bindA, bindB);
    const Wire wire = [this](const MemoryBind& from, Packet& d) {
      std::lock_guard lock(mu);
      sent.push_back({from.name(), d[0], d.size()});
      if (keep && keep(from.name(), d)) captured.push_back(d);
      return !(drop && drop(from.name(), d));
    };
    bindA->setWire(wire);
    bindB->setWire(wire);
    if (manualClock) {
      opt.steadyNow = clock.fn();
      auto ns = clock.ns;
      opt.wallNow = [ns] { return base::Time::fromUnix(1'800'000'000, 0).add(std::chrono::nanoseconds(ns->load())); };
      opt.timings.rekeyTimeoutJitter = 0ns;
    }
    a = std::make_unique<wireguard::Device>(tunA, bindA, base::Logger::discard(), opt);
    b = std::make_unique<wireguard::Device>(tunB, bindB, base::Logger::discard(), opt);
    EXPECT_TRUE(a->IpcSet("private_key=" + keyA + "\npublic_key=" + pubB +
                          "\nallowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:51820\n"));
    EXPECT_TRUE(b->IpcSet("private_key=" + keyB + "\npublic_key=" + pubA +
                          "\nallowed_ip=10.0.0.1/32\nendpoint=192.0.2.1:51820\n"));
    EXPECT_TRUE(a->Up());
    EXPECT_TRUE(b->Up());
  }

  // The devices' threads call the wire hook, which uses the members below them.
  ~Pair() {
    a->Close();
    b->Close();
  }

  std::size_t count(const std::string& from, std::uint8_t type, std::size_t size = 0) {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) {
      return s.from == from && s.type == type && (size == 0 || s.size == size);
    });
  }
  // a sends one packet to b and b receives it intact.
  bool aToB(std::size_t payload = 100) {
    auto p = ipv4("10.0.0.1", "10.0.0.2", payload);
    tunA->inject(p);
    auto got = tunB->written();
    return got && *got == p;
  }
  bool bToA(std::size_t payload = 100) {
    auto p = ipv4("10.0.0.2", "10.0.0.1", payload);
    tunB->inject(p);
    auto got = tunA->written();
    return got && *got == p;
  }
  void tick(std::chrono::nanoseconds d) {
    clock.advance(d);
    a->RunTimers();
    b->RunTimers();
  }
  // Runs a's retry timer until b's TUN device gets a packet. Only a's timers
  // run: two sides that start handshakes at the same moment with no jitter
  // would answer indices the other just replaced, round after round.
  std::optional<Packet> retryUntilBReceives() {
    for (int i = 0; i < 4 && tunB->writtenCount() == 0; ++i) {
      clock.advance(5s);
      a->RunTimers();
      eventually([&] { return tunB->writtenCount() > 0; }, 300ms);
    }
    return tunB->written(100ms);
  }
};

const std::string A = "192.0.2.1:51820", B = "192.0.2.2:51820";

TEST(Device, HandshakeThenPaddedDataBothWays) {
  Pair pr;
  ASSERT_TRUE(pr.aToB(100));
  ASSERT_TRUE(pr.bToA(1));
  EXPECT_EQ(pr.count(A, 1, 148), 1u);
  EXPECT_EQ(pr.count(B, 2, 92), 1u);
  // 128 bytes of IP padded to 128, 29 padded to 32: header 16 and tag 16 around them.
  EXPECT_EQ(pr.count(A, 4, 16 + 128 + 16), 1u);
  EXPECT_EQ(pr.count(B, 4, 16 + 32 + 16), 1u);
  auto st = pr.a->Peer(pr.pubB);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->lastHandshake.isZero());
  EXPECT_GT(st->txBytes, 0u);
  EXPECT_GT(st->rxBytes, 0u);
  EXPECT_EQ(st->endpoint, B);
  ASSERT_TRUE(pr.b->Peer(pr.pubA));
  EXPECT_FALSE(pr.b->Peer(pr.pubA)->lastHandshake.isZero()) << "the responder counts the confirmed session";
  // Many packets in a row keep their order.
  for (int i = 0; i < 50; ++i) pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 10 + i));
  for (int i = 0; i < 50; ++i) {
    auto got = pr.tunB->written();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 28u + 10 + i);
  }
}

TEST(Device, InnerSourceOutsideTheSendersAllowedIPsIsDropped) {
  Pair pr;
  ASSERT_TRUE(pr.aToB());
  pr.tunB->inject(ipv4("10.0.0.99", "10.0.0.1", 20));  // b routes it to a, but a never allowed that source
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().badSource == 1; }));
  EXPECT_EQ(pr.tunA->writtenCount(), 0u);
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.77", 20));
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().noRoute == 1; })) << "no peer holds that destination";
  ASSERT_TRUE(pr.bToA()) << "the peer itself still gets through";
}

TEST(Device, HostileDatagramsAreDroppedAndCounted) {
  Pair pr;
  pr.keep = [](const std::string& from, const Packet& d) { return from == B && d[0] == 4 && d.size() > 32; };
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  Packet data;
  {
    std::lock_guard lock(pr.mu);
    ASSERT_FALSE(pr.captured.empty());
    data = pr.captured.back();
  }
  using Field = std::uint64_t wireguard::DropCounts::*;
  auto mutate = [&](auto fn) {
    Packet p = data;
    fn(p);
    return p;
  };
  const struct {
    const char* what;
    Packet datagram;
    Field counter;
  } cases[] = {
      {"unknown type", mutate([](Packet& p) { p[0] = 9; }), &wireguard::DropCounts::malformed},
      {"reserved byte set", mutate([](Packet& p) { p[2] = 1; }), &wireguard::DropCounts::malformed},
      {"short transport", Packet(data.begin(), data.begin() + 31), &wireguard::DropCounts::malformed},
      {"short initiation", Packet(147, 0), &wireguard::DropCounts::malformed},
      {"initiation with a bad mac1", mutate([](Packet& p) { p.assign(148, 0x55), p[0] = 1, p[1] = p[2] = p[3] = 0; }),
       &wireguard::DropCounts::badMac},
      {"unknown index", mutate([](Packet& p) { p[4] ^= 0xff; }), &wireguard::DropCounts::unknownIndex},
      {"replayed counter", data, &wireguard::DropCounts::replayed},
      {"flipped ciphertext", mutate([](Packet& p) { p[20] ^= 1; }), &wireguard::DropCounts::authFailed},
  };
  for (const auto& c : cases) {
    const auto before = pr.a->Drops();
    pr.bindA->deliver(B, c.datagram);
    EXPECT_TRUE(eventually([&] { return pr.a->Drops().*c.counter == before.*c.counter + 1; })) << c.what;
  }
  EXPECT_EQ(pr.tunA->writtenCount(), 0u);
  ASSERT_TRUE(pr.bToA()) << "the session survives the noise";
}

TEST(Device, AnInitiationWhoseStampIsNotNewerIsRefused) {
  Pair pr(true);
  pr.keep = [](const std::string& from, const Packet& d) { return from == A && d[0] == 1; };
  ASSERT_TRUE(pr.aToB());
  Packet init;
  {
    std::lock_guard lock(pr.mu);
    ASSERT_EQ(pr.captured.size(), 1u);
    init = pr.captured[0];
  }
  pr.clock.advance(1s);
  pr.bindB->deliver(A, init);
  ASSERT_TRUE(eventually([&] { return pr.b->Drops().staleStamp == 1; }));
  EXPECT_EQ(pr.count(B, 2), 1u) << "no second response";
  ASSERT_TRUE(pr.bToA()) << "the session made by the original stays";
}

TEST(Device, ReceiverIndicesStayUniqueWhenTheRandomSourceRepeats) {
  auto draws = std::make_shared<std::atomic<std::uint32_t>>(0);
  wireguard::DeviceOptions opt;
  // Every device draws 7 five times before anything else.
  opt.randomIndex = [draws] {
    const auto n = draws->fetch_add(1);
    return n < 10 ? 7u : 100 + n;
  };
  Pair pr(true, opt);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  // A rekey by a while its first session (index 7) lives must draw past 7:
  // reusing it would leave the response pointing at the old session.
  pr.clock.advance(121s);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().handshakes == 2 && pr.b->Drops().handshakes == 2; }));
  EXPECT_GE(draws->load(), 10u);
  ASSERT_TRUE(pr.bToA());
  ASSERT_TRUE(pr.aToB());
  EXPECT_EQ(pr.a->Drops().unknownIndex, 0u);
}

// Session made at t=0 with a as initiator; then each timer of the table in turn.
TEST(DeviceTimers, RekeyLastMinuteAndRejectFollowTheSessionsAge) {
  Pair pr(true);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  ASSERT_EQ(pr.count(A, 1), 1u);

  pr.clock.advance(119s);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  EXPECT_EQ(pr.count(A, 1) + pr.count(B, 1), 1u) << "no rekey before 120 s";

  // The responder never rekeys on time; the initiator does from 120 s on.
  pr.clock.advance(2s);
  ASSERT_TRUE(pr.bToA());
  EXPECT_EQ(pr.count(B, 1), 0u);
  pr.drop = [](const std::string&, const Packet& d) { return d[0] == 1; };  // keep the old session alive
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(eventually([&] { return pr.count(A, 1) == 2; })) << "rekey after 120 s by the initiator";

  // Receiving over a session of 165 s makes the initiator try at once, not after its retry delay.
  pr.clock.advance(43s);  // 164 s
  ASSERT_TRUE(pr.bToA());
  EXPECT_EQ(pr.count(A, 1), 2u);
  pr.clock.advance(1s);  // 165 s
  ASSERT_TRUE(pr.bToA());
  ASSERT_TRUE(eventually([&] { return pr.count(A, 1) == 3; }));

  // At 180 s the session is refused both ways: a stages its packet, b drops a late one.
  pr.keep = [](const std::string& from, const Packet& d) { return from == A && d[0] == 4 && d.size() > 32; };
  ASSERT_TRUE(pr.aToB());
  pr.clock.advance(15s);  // 180 s
  Packet late;
  {
    std::lock_guard lock(pr.mu);
    ASSERT_FALSE(pr.captured.empty());
    late = pr.captured.back();
  }
  const auto dataBefore = pr.count(A, 4);
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 50));
  ASSERT_TRUE(eventually([&] { return pr.count(A, 1) == 4; }));
  EXPECT_EQ(pr.count(A, 4), dataBefore) << "nothing sent under an expired session";
  pr.bindB->deliver(A, late);
  ASSERT_TRUE(eventually([&] { return pr.b->Drops().expired >= 1; }));

  // Handshakes flow again: the staged packet arrives under the new session.
  pr.drop = nullptr;
  auto got = pr.retryUntilBReceives();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 78u);
}

TEST(DeviceTimers, RetryEveryFiveSecondsThenGiveUpAfterNinetyDroppingStagedPackets) {
  Pair pr(true);
  pr.drop = [](const std::string& from, const Packet&) { return from == A; };
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 11));
  ASSERT_TRUE(eventually([&] { return pr.count(A, 1) == 1; }));
  pr.tick(4900ms);
  EXPECT_EQ(pr.count(A, 1), 1u);
  pr.tick(100ms);
  EXPECT_EQ(pr.count(A, 1), 2u) << "retry after 5 s";
  for (int i = 0; i < 16; ++i) pr.tick(5s);  // 85 s
  EXPECT_EQ(pr.count(A, 1), 18u);
  pr.tick(5s);  // 90 s
  EXPECT_EQ(pr.count(A, 1), 18u) << "gave up";
  pr.tick(30s);
  EXPECT_EQ(pr.count(A, 1), 18u);

  pr.drop = nullptr;
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 22));
  auto got = pr.tunB->written();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 50u) << "the packet staged before giving up was dropped";
  EXPECT_FALSE(pr.tunB->written(100ms));
}

TEST(DeviceTimers, KeepaliveAfterTenSecondsAndNewHandshakeAfterFifteenUnanswered) {
  Pair pr(true);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  const auto keepalives = pr.count(B, 4, 32);
  // a sends; b has nothing to say back and answers with a keepalive after 10 s.
  ASSERT_TRUE(pr.aToB());
  pr.tick(9900ms);
  EXPECT_EQ(pr.count(B, 4, 32), keepalives);
  const auto heard = pr.a->Peer(pr.pubB)->rxBytes;
  pr.tick(100ms);
  EXPECT_EQ(pr.count(B, 4, 32), keepalives + 1) << "a keepalive is 32 bytes";
  ASSERT_TRUE(eventually([&] { return pr.a->Peer(pr.pubB)->rxBytes == heard + 32; }));

  // Now b goes silent: 15 s after a's data a new handshake starts.
  pr.drop = [](const std::string& from, const Packet&) { return from == B; };
  ASSERT_TRUE(pr.aToB());
  const auto inits = pr.count(A, 1);
  pr.tick(14900ms);
  EXPECT_EQ(pr.count(A, 1), inits);
  pr.tick(100ms);
  EXPECT_EQ(pr.count(A, 1), inits + 1);
}

TEST(DeviceTimers, KeysAreZeroedAfterFiveHundredFortySeconds) {
  Pair pr(true);
  pr.keep = [](const std::string& from, const Packet& d) { return from == B && d[0] == 4 && d.size() > 32; };
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
  Packet old;
  {
    std::lock_guard lock(pr.mu);
    old = pr.captured.back();
  }
  // The timers of both sides start handshakes on the way; none may succeed and renew the keys.
  pr.drop = [](const std::string&, const Packet&) { return true; };
  pr.tick(539s);
  pr.bindA->deliver(B, old);
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().expired == 1; })) << "known but expired";
  pr.tick(1s);
  pr.bindA->deliver(B, old);
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().unknownIndex == 1; })) << "the session is gone";
}

TEST(Device, CookieExchangeUnderLoad) {
  wireguard::DeviceOptions opt;
  opt.forceUnderLoad = true;
  Pair pr(true, opt);
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 33));
  // b answers the first initiation with a cookie; a's retry carries mac2 and
  // gets a response, which a (also loaded) answers with a cookie in turn.
  ASSERT_TRUE(eventually([&] { return pr.b->Drops().cookiesSent >= 1; }));
  auto got = pr.retryUntilBReceives();
  ASSERT_TRUE(got) << "no session under load";
  EXPECT_EQ(got->size(), 61u);
  EXPECT_GE(pr.a->Drops().cookiesSent, 1u);
  ASSERT_TRUE(pr.bToA());
}

TEST(Device, PeersAreRemovedAndAddedAgain) {
  Pair pr(true);
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.a->IpcSet("public_key=" + pr.pubB + "\nremove=true\n"));
  EXPECT_TRUE(pr.a->Peers().empty());
  pr.tunA->inject(ipv4("10.0.0.1", "10.0.0.2", 5));
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().noRoute == 1; }));
  pr.tunB->inject(ipv4("10.0.0.2", "10.0.0.1", 5));
  ASSERT_TRUE(eventually([&] { return pr.a->Drops().unknownIndex >= 1; })) << "its sessions went with it";
  pr.clock.advance(6s);  // a new stamp and a new initiation are due
  ASSERT_TRUE(pr.a->IpcSet("public_key=" + pr.pubB + "\nallowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:51820\n"));
  ASSERT_TRUE(pr.aToB());
  ASSERT_TRUE(pr.bToA());
}

TEST(Device, ABadConfigurationChangesNothing) {
  Pair pr;
  // The endpoint is refused by the bind after the first peer was already read.
  auto bad = pr.a->IpcSet("public_key=" + std::string(64, 'c') +
                          "\nallowed_ip=10.0.0.2/32\npublic_key=" + std::string(64, 'd') + "\nendpoint=nowhere\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("endpoint"), std::string::npos) << bad.error().text();
  ASSERT_EQ(pr.a->Peers().size(), 1u);
  EXPECT_EQ(pr.a->Peers()[0].publicKey, pr.pubB);
  ASSERT_TRUE(pr.aToB()) << "10.0.0.2 still routes to b";
}

TEST(Device, CloseIsIdempotentAndAClosedTunStopsTheDevice) {
  Pair pr;
  ASSERT_TRUE(pr.aToB());
  pr.a->Close();
  pr.a->Close();
  EXPECT_TRUE(pr.tunA->closed());
  EXPECT_TRUE(pr.bindA->closed());
  EXPECT_FALSE(pr.a->IpcSet("public_key=" + pr.pubB + "\nremove=true\n"));

  // The TUN side going away ends b as well: its bind is closed without a call to Close.
  pr.tunB->Close();
  EXPECT_TRUE(eventually([&] { return pr.bindB->closed(); }));
}

}  // namespace
