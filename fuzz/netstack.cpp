// Arbitrary IPv4 packets into the user-space stack's interface while a
// listener and an established connection are open. The input is a list of
// records [flags u8][length u16 big-endian][packet]; the flags let mutated
// packets past lwIP's first checks (addressed to the stack, onto the open
// connection or the listener, checksums made right), so the fuzzer reaches
// the TCP, UDP, ICMP and reassembly code behind them. An lwIP assertion
// aborts, and is a finding like any crash.
#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_target.hpp"
#include "netstack/stack.hpp"
#include "netstack_fixture/pump.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t kFixIpChecksum = 1, kFixL4Checksum = 2, kToStack = 4, kOnConnection = 8, kToListener = 16;
constexpr std::size_t kMaxPackets = 64;  // one turn of the stack thread
constexpr std::uint16_t kListenPort = 80;

struct World {
  World() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {
    auto created = netstack::Create(asio::ip::make_address_v4("10.77.0.2"), 1380);
    if (!created) std::abort();
    device = std::move(created->device);
    stack = std::move(created->stack);
    // Looped back, so that the stack's answers come in again like a peer's.
    pump = std::make_unique<netstack::fixture::PacketPump>(*device, *device);
    listener = run(stack->ListenTCP(kListenPort)).value();
    auto accepted = asio::co_spawn(io, listener->Accept(), asio::use_future);
    client = run(stack->DialContext(base::Context(), "tcp", "10.77.0.2:80")).value();
    server = accepted.get().value();
  }

  ~World() {
    client.reset();
    server.reset();
    listener.reset();
    pump->stop();  // closes the device and with it the stack
    work.reset();
    thread.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }

  // A job on the stack thread after the packets written before it.
  void barrier() { (void)run(stack->ListenUDP(0)); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::unique_ptr<tun::Device> device;
  std::unique_ptr<netstack::Stack> stack;
  std::unique_ptr<netstack::fixture::PacketPump> pump;
  std::shared_ptr<netstack::Listener> listener;
  std::shared_ptr<netstack::Conn> client, server;
};

std::uint16_t checksum(const std::uint8_t* data, std::size_t len, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

void shape(std::vector<std::uint8_t>& p, std::uint8_t flags, const World& w) {
  if (p.size() < 20) return;
  const std::size_t ihl = std::min<std::size_t>((p[0] & 0x0f) * 4u, p.size());
  const std::uint32_t self = htonl(0x0a4d0002);  // 10.77.0.2
  if (flags & (kToStack | kOnConnection)) std::memcpy(&p[16], &self, 4);
  std::uint8_t* l4 = ihl >= 20 ? p.data() + ihl : nullptr;
  const std::size_t l4len = p.size() - ihl;
  if (l4 != nullptr && p[9] == 6 && l4len >= 20) {
    if (flags & kOnConnection) {
      std::memcpy(&p[12], &self, 4);
      put16(l4, w.client->LocalAddr().port);
      put16(l4 + 2, kListenPort);
    } else if (flags & kToListener) {
      put16(l4 + 2, kListenPort);
    }
  }
  if (l4 != nullptr && (flags & kFixL4Checksum)) {
    const int at = p[9] == 6 ? 16 : p[9] == 17 ? 6 : p[9] == 1 ? 2 : -1;
    if (at >= 0 && l4len >= static_cast<std::size_t>(at) + 2) {
      put16(l4 + at, 0);
      std::uint32_t sum = 0;
      if (p[9] != 1) {  // TCP and UDP cover a pseudo header
        std::uint8_t pseudo[12] = {};
        std::memcpy(pseudo, &p[12], 8);
        pseudo[9] = p[9];
        put16(pseudo + 10, static_cast<std::uint16_t>(l4len));
        sum = static_cast<std::uint16_t>(~checksum(pseudo, sizeof pseudo));
      }
      put16(l4 + at, checksum(l4, l4len, sum));
    }
  }
  if (flags & kFixIpChecksum) {
    put16(&p[10], 0);
    put16(&p[10], checksum(p.data(), ihl));
  }
}

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  static World world;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t at = 0;
  while (at + 3 <= size && packets.size() < kMaxPackets) {
    const std::uint8_t flags = data[at];
    const std::size_t len = std::min<std::size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
    std::vector<std::uint8_t> p(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    shape(p, flags, world);
    packets.push_back(std::move(p));
  }
  std::vector<std::span<const std::byte>> bufs;
  for (const auto& p : packets) bufs.emplace_back(reinterpret_cast<const std::byte*>(p.data()), p.size());
  (void)world.device->Write(bufs, 0);
  world.barrier();
}
