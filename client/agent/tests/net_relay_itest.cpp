// The private network's relay path with a real WireGuard peer: one agent on
// the stand-in over TLS, and wireguard-go in a namespace of its own whose
// datagrams the stand-in bridges onto the relay. Kernel programs there
// (ping, curl, nginx, socat) talk to the agent's user-space stack.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>

#include "agent/net_testing.hpp"
#include "core_itest_util.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/socat_echo.hpp"
#include "fixtures/temp_dir.hpp"
#include "net_itest_util.hpp"
#include "netstack/stack.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"
#include "wgnet_testkit/go_namespace_peer.hpp"

namespace agent::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::byte>;
using StackPtr = std::shared_ptr<netstack::Stack>;
using ConnPtr = std::shared_ptr<netstack::Conn>;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

constexpr std::size_t kBulk = 16u << 20;
constexpr std::uint16_t kNginxPort = 8080;
constexpr std::uint16_t kEchoPort = 7000;
constexpr std::uint16_t kListenPort = 8181;
// The shared CI machine runs this under two cores: waits are generous, and
// each ends as soon as its condition holds.
constexpr auto kSettle = std::chrono::seconds(30);
// A bulk transfer that stalls fails with a time-out instead of hanging the test.
constexpr auto kBulkLimit = std::chrono::seconds(100);

// An io_context run by one thread until the object goes: the test's own
// coroutines on the agent's stack run here.
class executor {
 public:
  executor() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~executor() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not end within " << limit.count() << " s";
      std::abort();  // a hung coroutine cannot be abandoned safely
    }
    return f.get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(gen());
  return out;
}

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One dial, given up after `limit`.
asio::awaitable<base::Result<ConnPtr>> dialOnce(StackPtr stack, std::string address, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  auto c = co_await stack->DialContext(ctx, "tcp", address);
  cancel();
  co_return c;
}

// Dials until a connection is made (the listener may still be starting, or
// the first handshake still on its way), at most `limit` in all.
asio::awaitable<base::Result<ConnPtr>> dialUntil(StackPtr stack, std::string address,
                                                 std::chrono::seconds limit = kSettle) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto c = co_await dialOnce(stack, address, std::chrono::seconds(5));
    if (c || std::chrono::steady_clock::now() >= end) co_return c;
    co_await pause(std::chrono::milliseconds(200));
  }
}

// Everything until the peer ends its stream.
asio::awaitable<base::Result<Bytes>> readToEnd(netstack::Conn& c) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A whole HTTP/1.0 answer (head and body) to a GET of `path`.
asio::awaitable<base::Result<std::string>> httpGet(StackPtr stack, std::string address, std::string path) {
  auto c = co_await dialUntil(stack, address);
  if (!c) co_return base::fail("dial: " + c.error().text());
  netstack::Conn& conn = **c;
  conn.SetDeadline(netstack::Clock::now() + kBulkLimit);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: peer\r\n\r\n";
  if (auto w = co_await conn.Write(bytesOf(request)); !w) co_return base::fail("write: " + w.error().text());
  auto answer = co_await readToEnd(conn);
  (void)co_await conn.Close();
  if (!answer) co_return base::fail("read: " + answer.error().text());
  co_return std::string(reinterpret_cast<const char*>(answer->data()), answer->size());
}

// Sends `data` and reads the echo at the same time; what came back.
asio::awaitable<base::Result<Bytes>> echoRoundTrip(netstack::Conn& conn, const Bytes& data) {
  auto send = [&]() -> asio::awaitable<base::Result<void>> {
    for (std::size_t at = 0; at < data.size();) {
      const auto n = std::min<std::size_t>(256 * 1024, data.size() - at);
      auto w = co_await conn.Write(std::span(data).subspan(at, n));
      if (!w) co_return base::fail("write: " + w.error().text());
      at += n;
    }
    co_return co_await conn.CloseWrite();
  };
  auto receive = [&]() -> asio::awaitable<base::Result<Bytes>> {
    Bytes out;
    out.reserve(data.size());
    Bytes buf(64 * 1024);
    while (out.size() < data.size()) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return base::fail("read: " + n.error().text());
      if (*n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
  };
  auto [sent, got] = co_await (send() && receive());
  if (!sent) co_return base::fail(sent.error());
  co_return got;
}

// A connection to the echo, a short message and its echo.
asio::awaitable<base::Result<std::string>> echoHello(StackPtr stack, std::string address) {
  auto c = co_await dialUntil(stack, address);
  if (!c) co_return base::fail("dial: " + c.error().text());
  const auto hello = bytesOf("hello over the relay");
  const Bytes data(hello.begin(), hello.end());
  auto back = co_await echoRoundTrip(**c, data);
  (void)co_await (*c)->Close();
  if (!back) co_return base::fail(back.error());
  co_return std::string(reinterpret_cast<const char*>(back->data()), back->size());
}

// Answers one HTTP request on our stack's listener with a fixed body; the
// request line it got.
asio::awaitable<std::string> serveOnce(std::shared_ptr<netstack::Listener> l, std::string body) {
  auto c = co_await l->Accept();
  if (!c) co_return "accept: " + c.error().text();
  netstack::Conn& conn = **c;
  std::string request;
  Bytes buf(4096);
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await conn.Read(buf);
    if (!n || *n == 0) co_return "request cut short";
    request.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (auto w = co_await conn.Write(bytesOf(answer)); !w) co_return "write: " + w.error().text();
  (void)co_await conn.Close();
  co_return request.substr(0, request.find("\r\n"));
}

// Counts the agent's "ready" events, so a test can wait for the next node.
class readyEvents {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& line) {
      if (!line.starts_with("quarno net hazir: ")) return;
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool await(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSettle, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::string missingProgram() {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) return why;
  if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) return why;
  if (fixtures::findProgram("curl").empty()) return "curl is not installed";
  if (fixtures::findProgram("ping").empty()) return "ping is not installed";
  return {};
}

class RelayPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    if (auto why = wgtest::GoNamespacePeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = missingProgram(); !why.empty()) GTEST_SKIP() << why;

    auto dir = fixtures::TempDir::create("agent-net-relay");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
    auto peer = wgtest::GoNamespacePeer::create();
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);

    // The stand-in over TLS, with the coordinator on.
    srv_ = startTLSNetServer(*dir_ / "ca.crt");
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(srv_->tls());

    auto o = tlsNetOptions("localhost:" + std::to_string(srv_->port()), *dir_ / "ca.crt", *dir_ / "quarno" / "wg.key");
    o.OnNetEvent = ready_.callback();
    agent_ = std::make_unique<runningAgent>(std::move(o));
    ASSERT_TRUE(agent_->awaitState(StateConnected, kSettle));
    auto link = awaitNetLink(*srv_, kSettle);
    ASSERT_TRUE(link);
    conn_ = link->conn;
    reg_ = link->reg;
    ASSERT_TRUE(ready_.await(1)) << "the node did not become ready";
    ASSERT_TRUE(awaitStack());
    ourIP_ = stack_->Address().to_string();

    // The bridge sends from the caller's end of the veth, where wireguard-go
    // finds it as our node's endpoint.
    auto bound = srv_->addBridgedPeer("wggo", peer_->keys().publicB64, peer_->tunnelIP(), peer_->endpoint(),
                                      peer_->callerAddress() + ":0");
    ASSERT_TRUE(bound) << bound.error().text();
    ASSERT_TRUE(peer_->addPeer(reg_.WGPub, ourIP_ + "/32", *bound));
  }

  // Waits for the current link's node to be ready and takes its stack.
  bool awaitStack() {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kSettle);
    auto ready = ex_.run(agent_->agent().NetWaitReady(ctx));
    cancel();
    if (!ready) {
      ADD_FAILURE() << "node not ready: " << ready.error().text();
      return false;
    }
    stack_ = NetStackForTesting(agent_->agent());
    return stack_ != nullptr;
  }

  // Pings our node from wireguard-go's side until one answer comes (the map
  // with the peer may still be on its way, and a lost first handshake is
  // only tried again after seconds).
  bool awaitPingable() {
    const auto end = std::chrono::steady_clock::now() + kSettle;
    while (std::chrono::steady_clock::now() < end)
      if (peer_->run("ping -c 1 -W 2 " + ourIP_).exit == 0) return true;
    return false;
  }

  // What the relay did, for the messages of failed transfers.
  std::string relayCounters() const {
    const auto n = srv_->netCounters();
    const auto s = stack_->counters();
    return "relayed " + std::to_string(n.relayed) + ", over bound " + std::to_string(n.overBound) + ", bridged in " +
           std::to_string(n.bridgedIn) + ", bridged out " + std::to_string(n.bridgedOut) + ", stack drops in/out " +
           std::to_string(s.inboundDropped) + "/" + std::to_string(s.outboundDropped) +
           "; UDP here: " + udpErrors(fixtures::runShell("cat /proc/net/snmp").output) +
           "; UDP at the peer: " + udpErrors(peer_->run("cat /proc/net/snmp").output);
  }
  // Datagrams this namespace's UDP sockets (the bridge's alone) took in, and
  // those a full receive buffer dropped.
  struct udpIn {
    std::uint64_t datagrams = 0;
    std::uint64_t bufferDrops = 0;
  };
  static udpIn udpReceived() {
    std::istringstream values(udpErrors(fixtures::runShell("cat /proc/net/snmp").output));
    std::uint64_t noPorts = 0, inErrors = 0, out = 0;
    udpIn in;
    values >> in.datagrams >> noPorts >> inErrors >> out >> in.bufferDrops;
    return in;
  }
  // The kernel's UDP counters (a full socket buffer drops datagrams unseen by the relay).
  static std::string udpErrors(const std::string& snmp) {
    const auto at = snmp.find("\nUdp: ", snmp.find("\nUdp: ") + 1);
    return at == std::string::npos ? "?" : snmp.substr(at + 6, snmp.find('\n', at + 1) - at - 6);
  }

  std::string peerAt(std::uint16_t port) const { return peer_->tunnelIP() + ":" + std::to_string(port); }

  base::Result<fixtures::ChildProcess> startEcho() {
    return peer_->spawn("socat -b 65536 TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=" + peer_->tunnelIP() +
                        ",reuseaddr,fork EXEC:cat");
  }

  readyEvents ready_;
  executor ex_;
  std::optional<fixtures::TempDir> dir_;
  std::unique_ptr<wgtest::GoNamespacePeer> peer_;
  std::unique_ptr<service::Server> srv_;
  std::unique_ptr<runningAgent> agent_;
  std::optional<service::Connection> conn_;
  protocol::NetRegister reg_;
  StackPtr stack_;
  std::string ourIP_;
};

TEST_F(RelayPath, KernelPingAndCurlFromThePeerReachOurStack) {
  ASSERT_TRUE(awaitPingable()) << "no ping answer from " << ourIP_;
  const auto ping = peer_->run("ping -c 3 -W 2 " + ourIP_);
  EXPECT_EQ(ping.exit, 0) << ping.output;
  const auto counters = srv_->netCounters();
  EXPECT_GT(counters.bridgedIn, 0u);
  EXPECT_GT(counters.bridgedOut, 0u);

  auto listener = ex_.run(stack_->ListenTCP(kListenPort));
  ASSERT_TRUE(listener) << listener.error().text();
  auto served = ex_.spawn(serveOnce(*listener, "hello from the node"));
  const auto curl = peer_->run("curl -sS --max-time 20 http://" + ourIP_ + ":" + std::to_string(kListenPort) + "/hi");
  EXPECT_EQ(curl.exit, 0) << curl.output;
  EXPECT_EQ(curl.output, "hello from the node");
  ASSERT_EQ(served.wait_for(kSettle), std::future_status::ready);
  EXPECT_EQ(served.get(), "GET /hi HTTP/1.1");
}

TEST_F(RelayPath, OurStackMovesSixteenMegabytesEachWayIntact) {
  // nginx serves a file of random bytes on the peer's tunnel address.
  const auto www = (*dir_ / "www").string();
  ASSERT_EQ(fixtures::runShell("mkdir -p " + www + "/tmp && head -c " + std::to_string(kBulk) + " /dev/urandom > " +
                               www + "/blob")
                .exit,
            0);
  const std::string conf = "pid " + www + "/nginx.pid; error_log " + www +
                           "/error.log; events {} http { access_log off; client_body_temp_path " + www +
                           "/tmp; proxy_temp_path " + www + "/tmp; fastcgi_temp_path " + www +
                           "/tmp; uwsgi_temp_path " + www + "/tmp; scgi_temp_path " + www + "/tmp; server { listen " +
                           peerAt(kNginxPort) + "; root " + www + "; } }";
  std::ofstream(www + "/nginx.conf") << conf;
  auto nginx = peer_->spawn("nginx -p " + www + " -c " + www + "/nginx.conf -g 'daemon off; master_process off;'");
  ASSERT_TRUE(nginx) << nginx.error().text();
  auto echo = startEcho();
  ASSERT_TRUE(echo) << echo.error().text();

  std::string want;
  {
    std::ifstream in(www + "/blob", std::ios::binary);
    want.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(want.size(), kBulk);
  const auto before = udpReceived();
  auto got = ex_.run(httpGet(stack_, peerAt(kNginxPort), "/blob"));
  ASSERT_TRUE(got) << got.error().text() << "; " << relayCounters();
  const auto headEnd = got->find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << got->substr(0, headEnd);
  const std::string_view body = std::string_view(*got).substr(headEnd + 4);
  EXPECT_EQ(body.size(), kBulk);
  EXPECT_TRUE(body == want) << "the file changed on the way";
  // TCP hides lost datagrams, at the price of stalls; the bridge must not lose them by the hundred.
  const auto after = udpReceived();
  const auto received = after.datagrams - before.datagrams;
  EXPECT_LT((after.bufferDrops - before.bufferDrops) * 100, received)
      << "more than 1% of the peer's datagrams were lost in the bridge's buffer; " << relayCounters();

  // To the echo and back, both directions at once.
  const auto data = randomBytes(kBulk, 36);
  auto echoed = ex_.run([](StackPtr s, std::string at, const Bytes& d) -> asio::awaitable<base::Result<Bytes>> {
    auto c = co_await dialUntil(s, at);
    if (!c) co_return base::fail("dial: " + c.error().text());
    (*c)->SetDeadline(netstack::Clock::now() + kBulkLimit);
    auto back = co_await echoRoundTrip(**c, d);
    (void)co_await (*c)->Close();
    co_return back;
  }(stack_, peerAt(kEchoPort), data));
  ASSERT_TRUE(echoed) << echoed.error().text() << "; " << relayCounters();
  EXPECT_EQ(echoed->size(), kBulk);
  EXPECT_TRUE(*echoed == data) << "the echo changed on the way";
}

TEST_F(RelayPath, AMapRemovingThePeerStopsTraffic) {
  auto echo = startEcho();
  ASSERT_TRUE(echo) << echo.error().text();
  auto hello = ex_.run(echoHello(stack_, peerAt(kEchoPort)));
  ASSERT_TRUE(hello) << hello.error().text();
  ASSERT_EQ(*hello, "hello over the relay");
  ASSERT_TRUE(awaitPingable());

  protocol::NetMap removal;
  removal.Epoch = 1000;
  removal.Self = {.NodeID = {},
                  .WGPub = reg_.WGPub,
                  .IP = ourIP_,
                  .Name = reg_.Name,
                  .Kind = "agent",
                  .Online = true,
                  .DiscoPub = {},
                  .TUN = false};
  removal.RemovedPeers = {peer_->keys().publicB64};
  ASSERT_TRUE(srv_->sendNetMap(*conn_, removal));

  // The map is applied on the agent's own time: the first dial that fails
  // marks it, and none may get through for long.
  bool refused = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!refused && std::chrono::steady_clock::now() < end)
    refused = !ex_.run(dialOnce(stack_, peerAt(kEchoPort), std::chrono::seconds(3)));
  EXPECT_TRUE(refused) << "dials still reach the removed peer";
  EXPECT_FALSE(ex_.run(dialOnce(stack_, peerAt(kEchoPort), std::chrono::seconds(3))));
  const auto ping = peer_->run("ping -c 2 -W 1 " + ourIP_);
  EXPECT_NE(ping.exit, 0) << "the removed peer's ping was answered: " << ping.output;
}

TEST_F(RelayPath, ADroppedLinkBuildsANewNodeThatCarriesTrafficAgain) {
  auto echo = startEcho();
  ASSERT_TRUE(echo) << echo.error().text();
  auto hello = ex_.run(echoHello(stack_, peerAt(kEchoPort)));
  ASSERT_TRUE(hello) << hello.error().text();
  const auto first = stack_;

  ASSERT_TRUE(conn_->drop());
  auto again = srv_->awaitConnection(std::chrono::milliseconds(kSettle));
  ASSERT_TRUE(again) << again.error().text();
  auto reg = awaitRecord<protocol::NetRegister>(*again, "net_register", kSettle);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->WGPub, reg_.WGPub) << "the key file keeps the node's key";
  ASSERT_TRUE(ready_.await(2)) << "the new node did not become ready";
  ASSERT_TRUE(awaitStack());
  EXPECT_NE(stack_, first);
  EXPECT_EQ(stack_->Address().to_string(), ourIP_);
  EXPECT_FALSE(ex_.run(dialOnce(first, peerAt(kEchoPort), std::chrono::seconds(3))))
      << "the old node's stack still dials";

  // wireguard-go keeps our key; our new node's first packet starts a new
  // session with it, and the bridge forwards to the new link.
  auto helloAgain = ex_.run(echoHello(stack_, peerAt(kEchoPort)));
  ASSERT_TRUE(helloAgain) << helloAgain.error().text();
  EXPECT_EQ(*helloAgain, "hello over the relay");
  EXPECT_TRUE(awaitPingable());
}

}  // namespace
}  // namespace agent::testing
