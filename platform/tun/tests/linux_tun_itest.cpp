// The kernel's TUN device inside a network namespace of the test's own: a
// datagram the kernel routes to the interface is read with headroom, and a
// packet written to it reaches a kernel socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "tun/linux_tun.hpp"

namespace {

using namespace std::chrono_literals;

// Enters a fresh network namespace (the test binary runs one test per
// process) and makes a TUN device there; empty with the reason to skip.
std::string enterNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

std::uint16_t checksum(const std::byte* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2)
    sum += (std::to_integer<std::uint32_t>(data[i]) << 8) | std::to_integer<std::uint32_t>(data[i + 1]);
  if (len % 2) sum += std::to_integer<std::uint32_t>(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum left out, which IPv4 allows) after `headroom` zero bytes.
std::vector<std::byte> udpPacket(std::size_t headroom, const char* src, const char* dst, std::uint16_t dport,
                                 std::string_view payload) {
  std::vector<std::byte> buf(headroom + sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ipHeader = reinterpret_cast<iphdr*>(buf.data() + headroom);
  ipHeader->version = 4;
  ipHeader->ihl = 5;
  ipHeader->ttl = 64;
  ipHeader->protocol = IPPROTO_UDP;
  ipHeader->tot_len = htons(static_cast<std::uint16_t>(buf.size() - headroom));
  ::inet_pton(AF_INET, src, &ipHeader->saddr);
  ::inet_pton(AF_INET, dst, &ipHeader->daddr);
  ipHeader->check = htons(checksum(buf.data() + headroom, sizeof(iphdr)));
  auto* udp = reinterpret_cast<udphdr*>(ipHeader + 1);
  udp->source = htons(4000);
  udp->dest = htons(dport);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(udp + 1, payload.data(), payload.size());
  return buf;
}

TEST(LinuxTun, ReadsAndWritesPacketsWithHeadroom) {
  if (auto why = enterNamespace(); !why.empty()) GTEST_SKIP() << why;
  auto dev = tun::createTUN("qntest%d", 1380);
  ASSERT_TRUE(dev) << dev.error().text();
  auto& d = **dev;
  const auto name = d.Name();
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("qntest")) << *name;
  EXPECT_EQ(d.MTU().value_or(0), 1380);
  EXPECT_GE(d.File(), 0);
  auto up = d.NextEvent();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, tun::Event::Up);
  ASSERT_TRUE(fixtures::runIp("addr add 10.77.0.1/24 dev " + *name) && fixtures::runIp("link set " + *name + " up"))
      << "ip failed";

  // Out: three datagrams to an address behind the device arrive in one batch.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  for (const char* text : {"one", "two", "three"})
    ASSERT_EQ(::sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(std::strlen(text)));
  constexpr std::size_t headroom = 16;
  std::vector<std::vector<std::byte>> storage(d.BatchSize(), std::vector<std::byte>(2048));
  std::vector<std::span<std::byte>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(bufs.size());
  std::vector<std::string> seen;
  while (seen.size() < 3) {
    auto n = d.Read(bufs, sizes, headroom);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      const auto* ipHeader = reinterpret_cast<const iphdr*>(bufs[i].data() + headroom);
      if (ipHeader->version != 4 || ipHeader->protocol != IPPROTO_UDP) continue;  // the kernel's own chatter
      EXPECT_EQ(ipHeader->daddr, to.sin_addr.s_addr);
      const auto* body = reinterpret_cast<const char*>(bufs[i].data() + headroom + sizeof(iphdr) + sizeof(udphdr));
      seen.emplace_back(body, sizes[i] - sizeof(iphdr) - sizeof(udphdr));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));

  // In: a packet written with headroom reaches a socket on the device's address.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7777);
  ::inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
  const int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const auto packet = udpPacket(headroom, "10.77.0.2", "10.77.0.1", 7777, "inbound");
  const std::span<const std::byte> out[] = {packet};
  auto wrote = d.Write(out, headroom);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(*wrote, 1u);
  timeval tv{5, 0};
  ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char got[64] = {};
  EXPECT_EQ(::recv(r, got, sizeof got, 0), 7);
  EXPECT_STREQ(got, "inbound");

  // A buffer shorter than its headroom is refused, not read past.
  const std::byte tiny[4] = {};
  const std::span<const std::byte> bad[] = {tiny};
  EXPECT_FALSE(d.Write(bad, headroom));
  ::close(s);
  ::close(r);
}

TEST(LinuxTun, CloseWakesAWaitingReader) {
  if (auto why = enterNamespace(); !why.empty()) GTEST_SKIP() << why;
  auto dev = tun::createTUN("", 1420);
  ASSERT_TRUE(dev) << dev.error().text();
  auto& d = **dev;
  ASSERT_TRUE(d.NextEvent());
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::byte> storage(2048);
    std::span<std::byte> bufs[] = {storage};
    std::size_t sizes[1];
    return d.Read(bufs, sizes, 0);
  });
  auto events = std::async(std::launch::async, [&] { return d.NextEvent(); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "nothing to read yet";
  ASSERT_TRUE(d.Close());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready) << "Close left the reader waiting";
  auto read = reader.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(tun::errClosed()));
  ASSERT_EQ(events.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(events.get().error().is(tun::errClosed()));
  EXPECT_TRUE(d.Close()) << "a second Close is harmless";
  std::byte b[1];
  std::span<std::byte> after[] = {b};
  std::size_t s[1];
  EXPECT_TRUE(d.Read(after, s, 0).error().is(tun::errClosed()));
}

TEST(LinuxTun, BadNamesAndMTUsAreRefused) {
  EXPECT_FALSE(tun::createTUN(std::string(16, 'x'), 1420));
  EXPECT_FALSE(tun::createTUN("qn0", 0));
}

}  // namespace
