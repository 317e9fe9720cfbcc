// The UDP bind on loopback: batches both ways, endpoints, closing and
// reopening, and two devices that reach each other through it.
#include "wireguard/udp_bind.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fakes_support.hpp"
#include "wireguard/device.hpp"

namespace {

using namespace std::chrono_literals;

struct Receiver {
  std::vector<std::vector<std::byte>> storage = std::vector<std::vector<std::byte>>(8, std::vector<std::byte>(2048));
  std::vector<std::span<std::byte>> bufs{storage.begin(), storage.end()};
  std::vector<std::size_t> sizes = std::vector<std::size_t>(8);
  std::vector<std::shared_ptr<wireguard::Endpoint>> eps = std::vector<std::shared_ptr<wireguard::Endpoint>>(8);
};

TEST(UdpBind, CarriesBatchesAndNamesTheSender) {
  wireguard::udpBind a("127.0.0.1", 0), b("127.0.0.1", 0);
  auto openA = a.Open(0);
  auto openB = b.Open(0);
  ASSERT_TRUE(openA && openB);
  ASSERT_NE(a.Port(), 0) << "the system chose a port";
  EXPECT_EQ(openA->port, a.Port());
  auto toB = a.ParseEndpoint("127.0.0.1:" + std::to_string(b.Port()));
  ASSERT_TRUE(toB);
  std::vector<std::vector<std::byte>> out;
  for (int i = 1; i <= 3; ++i) out.emplace_back(i * 100, std::byte(i));
  std::vector<std::span<const std::byte>> spans(out.begin(), out.end());
  ASSERT_TRUE(a.Send(spans, **toB));
  Receiver r;
  std::size_t got = 0;
  while (got < 3) {
    auto n = openB->receivers[0](std::span(r.bufs).subspan(got), std::span(r.sizes).subspan(got),
                                 std::span(r.eps).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.sizes[i], (i + 1) * 100);
    EXPECT_EQ(r.bufs[i][0], std::byte(i + 1));
    EXPECT_EQ(r.eps[i]->DstToString(), "127.0.0.1:" + std::to_string(a.Port()));
    EXPECT_EQ(r.eps[i]->DstToBytes().size, 6) << "address and port";
  }
}

TEST(UdpBind, CloseWakesAReceiverAndOpenWorksAgainOnTheSamePort) {
  wireguard::udpBind a("127.0.0.1", 0);
  auto opened = a.Open(0);
  ASSERT_TRUE(opened);
  const auto port = a.Port();
  Receiver r;
  auto waiting = std::async(std::launch::async, [&] { return opened->receivers[0](r.bufs, r.sizes, r.eps); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(a.Close());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto res = waiting.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(wireguard::errBindClosed()));
  EXPECT_TRUE(a.Close()) << "idempotent";
  auto again = a.Open(0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(a.Port(), port);
}

TEST(UdpBind, ParsesEndpoints) {
  wireguard::udpBind a("127.0.0.1", 0);
  const struct {
    const char* text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"10.0.0.5:53", "10.0.0.5:53"}, {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"10.0.0.5", nullptr},          {"10.0.0.5:70000", nullptr},
      {"host.example:1", nullptr},    {"[fd00::1:5", nullptr},
      {"10.0.0.5:", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = a.ParseEndpoint(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    EXPECT_EQ((*ep)->DstToString(), c.shown);
  }
}

TEST(UdpBind, TwoDevicesTalkOverLoopback) {
  auto tunA = std::make_shared<wgtest::MemoryTun>(), tunB = std::make_shared<wgtest::MemoryTun>();
  auto bindA = std::make_shared<wireguard::udpBind>("127.0.0.1", 0);
  auto bindB = std::make_shared<wireguard::udpBind>("127.0.0.1", 0);
  wireguard::Device a(tunA, bindA, base::Logger::discard()), b(tunB, bindB, base::Logger::discard());
  const auto keyA = wireguard::generatePrivateKeyHex(), keyB = wireguard::generatePrivateKeyHex();
  ASSERT_TRUE(a.IpcSet("private_key=" + keyA + "\n"));
  ASSERT_TRUE(b.IpcSet("private_key=" + keyB + "\n"));
  ASSERT_TRUE(a.Up());
  ASSERT_TRUE(b.Up());
  ASSERT_TRUE(a.IpcSet("public_key=" + *wireguard::publicKeyHex(keyB) +
                       "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" + std::to_string(bindB->Port()) + "\n"));
  // b learns a's address from a's first authenticated packet.
  ASSERT_TRUE(b.IpcSet("public_key=" + *wireguard::publicKeyHex(keyA) + "\nallowed_ip=10.0.0.1/32\n"));
  for (int i = 0; i < 200; ++i) tunA->inject(wgtest::ipv4("10.0.0.1", "10.0.0.2", 1000 + i));
  for (int i = 0; i < 128; ++i) {  // the first 128 wait in staging; more are dropped
    auto got = tunB->written();
    ASSERT_TRUE(got) << i;
  }
  auto reply = wgtest::ipv4("10.0.0.2", "10.0.0.1", 64);
  tunB->inject(reply);
  auto back = tunA->written();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  EXPECT_EQ(b.Peer(*wireguard::publicKeyHex(keyA))->endpoint, "127.0.0.1:" + std::to_string(bindA->Port()));
}

}  // namespace
