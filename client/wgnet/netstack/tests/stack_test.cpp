// The stack alone, without privileges: its packets are looped back through
// its own device (or read straight from it), so both ends are the stack's.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/context.hpp"
#include "netstack_support.hpp"
#include "packet_builder.hpp"

namespace netstack::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// A listener with one accepted connection, and a UDP socket, on the stack.
struct OpenSockets {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Conn> client, server;
  std::shared_ptr<PacketConn> udp;
};

void openSockets(Executor& ex, Stack& stack, OpenSockets& out) {
  auto listener = ex.run(stack.ListenTCP(0));
  ASSERT_TRUE(listener);
  auto accepted = ex.spawn((*listener)->Accept());
  auto client = ex.run(stack.DialContext(base::Context(), "tcp", (*listener)->Addr().text()));
  ASSERT_TRUE(client);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  auto udp = ex.run(stack.ListenUDP(0));
  ASSERT_TRUE(udp);
  out = {*listener, *client, *server, *udp};
}

TEST(Stack, OneOpenStackPerProcess) {
  auto first = Create(v4("10.77.0.2"), 1380);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Create(v4("10.77.0.3"), 1380);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("zaten acik"), std::string::npos) << second.error().text();
  // Closing the device closes the stack, and a new one may open.
  ASSERT_TRUE(first->device->Close());
  auto third = Create(v4("10.77.0.3"), 1380);
  EXPECT_TRUE(third) << third.error().text();
}

TEST(Stack, BadAddressesAndMTUsAreRefused) {
  EXPECT_FALSE(Create(v4("0.0.0.0"), 1380));
  EXPECT_FALSE(Create(v4("10.77.0.2"), 100));
  Executor ex;
  Hairpin h;
  for (const auto& [network, address] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "10.77.0.2"}, {"tcp", "10.77.0.2:99999"}, {"tcp", "[::1]:80"}, {"sctp", "10.77.0.2:80"}}) {
    auto dial = ex.run(h.stack->DialContext(base::Context(), network, address));
    EXPECT_FALSE(dial) << network << " " << address;
  }
}

TEST(Stack, DialErrors) {
  Executor ex;
  Hairpin h;
  // Nothing listens: the stack answers its own SYN with a reset.
  auto refused = ex.run(h.stack->DialContext(base::Context(), "tcp", h.address + ":9"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos) << refused.error().text();

  // Nobody answers at all: the context ends the dial.
  auto [ctx, cancel] = base::withTimeout(base::Context(), 100ms);
  const auto start = Clock::now();
  auto silent = ex.run(h.stack->DialContext(ctx, "tcp", "10.77.0.99:80"));
  ASSERT_FALSE(silent);
  EXPECT_LT(Clock::now() - start, 5s);

  auto busy = ex.run(h.stack->ListenTCP(8080));
  ASSERT_TRUE(busy);
  auto again = ex.run(h.stack->ListenTCP(8080));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("in use"), std::string::npos) << again.error().text();
}

TEST(Stack, ClosingTheStackFailsWhatItMade) {
  Executor ex;
  Hairpin h;
  OpenSockets s;
  ASSERT_NO_FATAL_FAILURE(openSockets(ex, *h.stack, s));

  std::byte buf[64];
  auto reading = ex.spawn(s.client->Read(buf));
  auto accepting = ex.spawn(s.listener->Accept());
  auto receiving = ex.spawn(s.udp->ReadFrom(buf));
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);

  h.stack->Close();
  for (auto* f : {&reading}) ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
  ASSERT_EQ(accepting.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reading.get().error().is(errClosed()));
  EXPECT_TRUE(accepting.get().error().is(errClosed()));
  EXPECT_TRUE(receiving.get().error().is(errClosed()));
  EXPECT_TRUE(ex.run(s.server->Write(bytesOf("late"))).error().is(errClosed()));
  EXPECT_TRUE(ex.run(s.udp->WriteTo(bytesOf("late"), s.udp->LocalAddr())).error().is(errClosed()));
  EXPECT_TRUE(ex.run(h.stack->ListenTCP(0)).error().is(errClosed()));
  // Their own Close still works once, as for any connection.
  EXPECT_TRUE(ex.run(s.client->Close()));
}

// Sockets dropped while a read, an accept and a datagram read are suspended
// on them: the stack's thread frees their state, and the suspended waits are
// destroyed later with their executor, without touching what was freed.
TEST(Stack, SocketsDroppedUnderASuspendedWaitLeaveNothingDangling) {
  Hairpin h;
  std::byte buf[64];
  {
    Executor ex;
    OpenSockets s;
    ASSERT_NO_FATAL_FAILURE(openSockets(ex, *h.stack, s));
    auto reading = ex.spawn(s.client->Read(buf));
    auto accepting = ex.spawn(s.listener->Accept());
    auto receiving = ex.spawn(s.udp->ReadFrom(buf));
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
    s = {};
    // A call through the stack's thread, queued behind the releases.
    EXPECT_TRUE(ex.run(h.stack->ListenTCP(0)));
  }
  // The stack goes on serving.
  Executor ex;
  EXPECT_TRUE(ex.run(h.stack->ListenTCP(0)));
}

TEST(Stack, TheNextStackFindsThePortsOfTheLastOneFree) {
  Executor ex;
  {
    Hairpin h;
    auto listener = ex.run(h.stack->ListenTCP(7000));
    ASSERT_TRUE(listener);
    auto accepted = ex.spawn((*listener)->Accept());
    auto client = ex.run(h.stack->DialContext(base::Context(), "tcp", h.address + ":7000"));
    ASSERT_TRUE(client);
    auto server = accepted.get();
    ASSERT_TRUE(server);
    // The side on port 7000 closes first and so ends in TIME_WAIT.
    ASSERT_TRUE(ex.run((*server)->Close()));
    auto end = ex.run(readAll(**client));
    ASSERT_TRUE(end);
    ASSERT_TRUE(ex.run((*client)->Close()));
    ASSERT_TRUE(ex.run((*listener)->Close()));
  }
  Hairpin next;
  auto again = ex.run(next.stack->ListenTCP(7000));
  EXPECT_TRUE(again) << again.error().text();
}

// A share stopped and started again listens on the same port of the same
// stack while the connections it closed still wait out TIME_WAIT there; a
// second listener on a port that is listened on stays refused.
TEST(Stack, AClosedListenersPortOpensAgainWhileItsConnectionsLinger) {
  Executor ex;
  Hairpin h;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto listener = ex.run(h.stack->ListenTCP(7001));
    ASSERT_TRUE(listener) << listener.error().text();
    auto accepted = ex.spawn((*listener)->Accept());
    auto client = ex.run(h.stack->DialContext(base::Context(), "tcp", h.address + ":7001"));
    ASSERT_TRUE(client) << client.error().text();
    auto server = accepted.get();
    ASSERT_TRUE(server);
    ASSERT_TRUE(ex.run((*server)->Close()));
    ASSERT_TRUE(ex.run(readAll(**client)));
    ASSERT_TRUE(ex.run((*client)->Close()));
    ASSERT_TRUE(ex.run((*listener)->Close()));
  }
  auto first = ex.run(h.stack->ListenTCP(7001));
  ASSERT_TRUE(first) << first.error().text();
  auto second = ex.run(h.stack->ListenTCP(7001));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use"), std::string::npos) << second.error().text();
}

TEST(Stack, ExcessDatagramsAreDroppedAndCounted) {
  Executor ex;
  Options options;
  options.udpQueue = 4;
  Hairpin h(options);
  auto sink = ex.run(h.stack->ListenUDP(5353));
  ASSERT_TRUE(sink);
  auto sender = ex.run(h.stack->DialContext(base::Context(), "udp", h.address + ":5353"));
  ASSERT_TRUE(sender);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ex.run((*sender)->Write(bytesOf("datagram " + std::to_string(i)))));
  const auto until = Clock::now() + 5s;
  while (h.stack->counters().udpDropped < 16 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.stack->counters().udpDropped, 16u);

  std::byte buf[64];
  (*sink)->SetReadDeadline(Clock::now() + 200ms);
  std::vector<std::string> got;
  for (;;) {
    auto r = ex.run((*sink)->ReadFrom(buf));
    if (!r) {
      EXPECT_TRUE(r.error().is(errTimeout()));
      break;
    }
    EXPECT_EQ(r->from, (*sender)->LocalAddr());
    got.push_back(textOf(std::span(buf).first(r->size)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"datagram 0", "datagram 1", "datagram 2", "datagram 3"}));

  // Replies reach the dialed socket, and only from its peer.
  ASSERT_TRUE(ex.run((*sink)->WriteTo(bytesOf("reply"), (*sender)->LocalAddr())));
  auto reply = ex.run((*sender)->Read(buf));
  ASSERT_TRUE(reply);
  EXPECT_EQ(textOf(std::span(buf).first(*reply)), "reply");
}

TEST(Stack, SequenceNumbersAndPortsFollowNoCounter) {
  Executor ex;
  auto created = Create(v4("10.77.0.2"), 1380);
  ASSERT_TRUE(created);
  auto [ctx, cancel] = base::withCancel(base::Context());
  std::vector<std::future<base::Result<std::shared_ptr<Conn>>>> dials;
  constexpr int kDials = 8;
  for (int i = 0; i < kDials; ++i) dials.push_back(ex.spawn(created->stack->DialContext(ctx, "tcp", "10.77.0.9:80")));

  std::vector<TcpSegment> syns;
  std::vector<std::byte> storage(2048);
  std::span<std::byte> bufs[] = {storage};
  std::size_t sizes[1];
  while (syns.size() < kDials) {
    auto n = created->device->Read(bufs, sizes, 0);
    ASSERT_TRUE(n);
    TcpSegment seg;
    if (parseTcp(storage.data(), sizes[0], seg) && seg.flags == 0x02 &&
        std::none_of(syns.begin(), syns.end(), [&](const auto& s) { return s.sport == seg.sport; }))
      syns.push_back(seg);
  }
  cancel();
  for (auto& d : dials) EXPECT_FALSE(d.get());

  std::set<std::int64_t> portSteps, isnSteps;
  for (std::size_t i = 1; i < syns.size(); ++i) {
    portSteps.insert(std::int64_t{syns[i].sport} - syns[i - 1].sport);
    isnSteps.insert(static_cast<std::int32_t>(syns[i].seq - syns[i - 1].seq));
  }
  // A counter shows up as one repeated step (or steps that only grow with the clock).
  EXPECT_GT(portSteps.size(), 4u);
  EXPECT_GT(isnSteps.size(), 4u);
  EXPECT_TRUE(std::any_of(isnSteps.begin(), isnSteps.end(), [](auto s) { return s > (1 << 24) || s < -(1 << 24); }));
  for (const auto& s : syns) EXPECT_GE(s.sport, 49152);
}

// A peer whose window closed drops what was in flight; its zero-window
// probes and our retransmissions then wait on each other. Our ACKs of its
// data must still carry a sequence number inside its (empty) window, or a
// peer that checks it (as Linux does) ignores them and the transfer stalls.
TEST(Stack, AcksStayInsideAPeersClosedWindowAfterItDroppedOurData) {
  Executor ex;
  auto created = Create(v4("10.77.0.2"), 1380);
  ASSERT_TRUE(created);
  auto& dev = *created->device;
  std::vector<std::byte> storage(2048);
  std::span<std::byte> bufs[] = {storage};
  std::size_t sizes[1];
  // The next segment the stack sends that `want` accepts.
  auto next = [&](auto want) {
    for (;;) {
      auto n = dev.Read(bufs, sizes, 0);
      if (!n) return TcpSegment{};
      TcpSegment seg;
      if (parseTcp(storage.data(), sizes[0], seg) && want(seg)) return seg;
    }
  };
  auto send = [&](std::vector<std::byte> packet) {
    std::span<const std::byte> out[] = {packet};
    ASSERT_TRUE(dev.Write(out, 0));
  };
  const Ipv4Spec peer{.src = "10.77.0.9", .dst = "10.77.0.2"};
  constexpr std::uint32_t kPeerISN = 5000;

  auto dialed = ex.spawn(created->stack->DialContext(base::Context(), "tcp", "10.77.0.9:80"));
  const auto syn = next([](const TcpSegment& s) { return s.flags == 0x02; });
  send(tcp(peer, {.sport = 80, .dport = syn.sport, .seq = kPeerISN, .ack = syn.seq + 1, .flags = 0x12}));
  auto conn = dialed.get();
  ASSERT_TRUE(conn) << conn.error().text();

  // 100 bytes go out; the peer drops them and closes its window.
  ASSERT_TRUE(ex.run((*conn)->Write(std::vector<std::byte>(100, std::byte{'x'}))));
  const auto data = next([](const TcpSegment& s) { return s.dataLen == 100; });
  send(tcp(peer, {.sport = 80, .dport = syn.sport, .seq = kPeerISN + 1, .ack = data.seq, .flags = 0x10, .window = 0}));
  // The stack's retransmission timer gives way to probing the closed window.
  next([&](const TcpSegment& s) { return s.dataLen == 1 && s.seq == data.seq; });

  send(tcp(peer, {.sport = 80, .dport = syn.sport, .seq = kPeerISN + 1, .ack = data.seq, .flags = 0x18, .window = 0},
           {'h', 'i'}));
  const auto ack = next([&](const TcpSegment& s) { return s.dataLen == 0 && s.ack == kPeerISN + 3; });
  EXPECT_EQ(ack.seq, data.seq);
}

// Packets nobody should send, fed to a stack with a listener and an
// established connection open: lwIP's outcome (mostly a drop), no crash, and
// the connection and the listener keep working.
TEST(Stack, MalformedPacketsLeaveTheStackWorking) {
  Executor ex;
  Hairpin h;
  auto listener = ex.run(h.stack->ListenTCP(80));
  ASSERT_TRUE(listener);
  auto accepted = ex.spawn((*listener)->Accept());
  auto client = ex.run(h.stack->DialContext(base::Context(), "tcp", h.address + ":80"));
  ASSERT_TRUE(client);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  const auto port = (*client)->LocalAddr().port;

  const Ipv4Spec ip;
  Ipv4Spec ownSource;  // claims to come from the connection's own peer
  ownSource.src = h.address;
  const std::vector<std::vector<std::byte>> bad = {
      {std::byte{0x45}},
      ipv4({.ihl = 15}, std::vector<std::uint8_t>(8)),
      ipv4({.ihl = 3}, std::vector<std::uint8_t>(8)),
      ipv4({.totalLengthDelta = 400}, std::vector<std::uint8_t>(8)),
      ipv4({.totalLengthDelta = -30}, std::vector<std::uint8_t>(8)),
      ipv4({.badChecksum = true}, std::vector<std::uint8_t>(8)),
      ipv4({.protocol = 17}, {0, 53, 0, 53, 0xff, 0xff, 0, 0}),   // UDP length beyond the packet
      ipv4({.protocol = 1}, {8, 0, 0, 0, 0, 1}),                  // truncated echo request
      ipv4({.fragment = 0x2000}, std::vector<std::uint8_t>(24)),  // first fragment, never completed
      ipv4({.fragment = 0x1fff}, std::vector<std::uint8_t>(24)),  // last fragment at the highest offset
      tcp(ip, {.dataOffset = 15}),
      tcp(ip, {.options = {2, 0}}),                                        // option of length 0
      tcp(ip, {.options = {2, 4, 0xff}}),                                  // truncated MSS
      tcp(ip, {.options = {3, 3, 14, 1, 1, 1}}),                           // window scale beyond 14
      tcp(ip, {.window = 0}),                                              // SYN with a zero window
      tcp(ip, {.flags = 0x3f}),                                            // every flag
      tcp(ownSource, {.sport = port, .seq = 12345, .flags = 0x04}),        // RST far outside the window
      tcp(ownSource, {.sport = port, .seq = 0, .flags = 0x02}),            // SYN on an established connection
      tcp(ownSource, {.sport = port, .seq = 7, .ack = 7, .flags = 0x10}),  // ACK of bytes never sent
  };
  std::vector<std::span<const std::byte>> bufs(bad.begin(), bad.end());
  ASSERT_TRUE(h.device->Write(bufs, 0));
  // A SYN flood on another listener: its backlog bounds what waits there and
  // the flood reaches no other listener.
  auto flooded = ex.run(h.stack->ListenTCP(81));
  ASSERT_TRUE(flooded);
  std::vector<std::vector<std::byte>> flood;
  for (std::uint16_t p = 0; p < 500; ++p)
    flood.push_back(tcp(ip, {.sport = static_cast<std::uint16_t>(20000 + p), .dport = 81}));
  std::vector<std::span<const std::byte>> floodBufs(flood.begin(), flood.end());
  ASSERT_TRUE(h.device->Write(floodBufs, 0));

  ASSERT_TRUE(ex.run((*client)->Write(bytesOf("after"))));
  auto got = ex.run(readExactly(**server, 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(*got), "after");
  auto second = ex.spawn((*listener)->Accept());
  ASSERT_TRUE(ex.run(h.stack->DialContext(base::Context(), "tcp", h.address + ":80")));
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace netstack::testing
