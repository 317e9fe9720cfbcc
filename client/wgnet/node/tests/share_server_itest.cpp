// The share server on the user-space stack over a kernel TUN in the test's
// own namespace: kernel sockets on two addresses are the peers, socat echoes
// on 127.0.0.1 the shared services. The stack has no loopback, so it cannot
// dial itself; the peers are the kernel's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/log.hpp"
#include "eventually.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/socat_echo.hpp"
#include "netstack_fixture/namespace.hpp"
#include "netstack_fixture/tun_peer.hpp"
#include "share_server.hpp"

namespace wgnet::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Proto = fixtures::SocatEcho::Proto;
using wgnet::testing::eventually;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

constexpr const char* kPeerA = "10.99.0.1";  // the kernel's own address on the TUN
constexpr const char* kPeerB = "10.99.0.3";  // a second one, added by the fixture
// Generous for a shared CI machine; every wait ends once its condition holds.
constexpr auto kSettle = 10s;

// A kernel socket bound to a peer's address, talking to the stack.
class peerSocket {
 public:
  peerSocket(const char* from, const std::string& to, std::uint16_t port, int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in src{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~peerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  peerSocket(const peerSocket&) = delete;
  peerSocket& operator=(const peerSocket&) = delete;

  bool connected() const { return ok_; }
  // Sends `text` and gives what comes back: the text, "<end>" when the stream
  // ended or was refused, "<none>" when nothing came within `wait`.
  std::string exchange(const std::string& text, std::chrono::milliseconds wait = kSettle) {
    if (!ok_) return "<end>";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) return "<end>";
    return receive(wait);
  }
  std::string receive(std::chrono::milliseconds wait = kSettle) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "<none>";
    char buf[2048];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "<end>";
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  bool ok_ = false;
};

protocol::NetShareOut share(std::string id, std::string name, std::int64_t port, std::string proto,
                            std::vector<std::string> allow) {
  return protocol::NetShareOut{.ID = std::move(id),
                               .Name = std::move(name),
                               .Port = port,
                               .Proto = std::move(proto),
                               .Allow = std::move(allow),
                               .ExpiresUnix = 0};
}

class ShareServerOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    if (auto why = fixtures::SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto peer = netstack::fixture::TunPeer::start();
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
    ASSERT_TRUE(fixtures::runIp("addr add " + std::string(kPeerB) + "/24 dev " + peer_->interfaceName()));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->closeAll();
    server_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    peer_.reset();
  }

  void makeServer(std::chrono::nanoseconds flowIdle = 60s) {
    // The fixture owns the stack; the server only borrows it.
    std::shared_ptr<netstack::Stack> stack(std::shared_ptr<void>(), &peer_->stack());
    server_ = shareServer::make(io_.get_executor(), base::Logger(base::LoggerOptions{.sink = log_}), stack, flowIdle);
  }
  // Applies `shares` and waits until they are applied.
  void reconcile(std::vector<protocol::NetShareOut> shares) {
    auto done = asio::co_spawn(io_, server_->reconcile(std::move(shares)), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  std::unique_ptr<peerSocket> dial(const char* from, std::uint16_t port, int type = SOCK_STREAM) {
    return std::make_unique<peerSocket>(from, peer_->stackAddress(), port, type);
  }

  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<netstack::fixture::TunPeer> peer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<shareServer> server_;
};

TEST_F(ShareServerOnTun, OnlyAllowedPeersGetInAndAShrinkingListCutsOnlyTheRemovedOne) {
  auto echo = fixtures::SocatEcho::start(Proto::TCP);
  ASSERT_TRUE(echo) << echo.error().text();
  makeServer();
  // An entry that is no address is left out without an error.
  reconcile({share("s1", "echo", echo->port(), "tcp", {kPeerA, "nas", kPeerB})});
  EXPECT_EQ(log_->linesWith("paylasim aktif").size(), 1u);

  auto a = dial(kPeerA, echo->port());
  auto b = dial(kPeerB, echo->port());
  ASSERT_TRUE(a->connected() && b->connected());
  EXPECT_EQ(a->exchange("from a"), "from a");
  EXPECT_EQ(b->exchange("from b"), "from b");
  EXPECT_EQ(server_->connections("s1"), 4u);  // both sides of each pipe

  reconcile({share("s1", "echo", echo->port(), "tcp", {kPeerA})});
  EXPECT_EQ(b->receive(), "<end>");
  EXPECT_EQ(a->exchange("still a"), "still a");
  EXPECT_TRUE(eventually([&] { return server_->connections("s1") == 2; }));
  // The listener stayed, and turns the removed peer away before any dial.
  auto again = dial(kPeerB, echo->port());
  EXPECT_EQ(again->exchange("b again"), "<end>");
  EXPECT_EQ(log_->linesWith("paylasim durduruldu").size(), 0u);
}

TEST_F(ShareServerOnTun, ANewNameKeepsConnectionsAndANewPortOrProtoRestartsTheShare) {
  auto first = fixtures::SocatEcho::start(Proto::TCP);
  auto second = fixtures::SocatEcho::start(Proto::TCP);
  ASSERT_TRUE(first && second);
  makeServer();
  reconcile({share("s1", "echo", first->port(), "tcp", {kPeerA})});
  auto a = dial(kPeerA, first->port());
  ASSERT_EQ(a->exchange("one"), "one");

  reconcile({share("s1", "renamed", first->port(), "tcp", {kPeerA})});
  EXPECT_EQ(a->exchange("two"), "two");
  EXPECT_EQ(log_->linesWith("paylasim durduruldu").size(), 0u);

  reconcile({share("s1", "renamed", second->port(), "tcp", {kPeerA})});
  EXPECT_EQ(a->receive(), "<end>");
  EXPECT_EQ(dial(kPeerA, first->port())->exchange("old port"), "<end>");
  EXPECT_EQ(dial(kPeerA, second->port())->exchange("new port"), "new port");
  const auto stopped = log_->linesWith("paylasim durduruldu");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("renamed"), std::string::npos) << stopped[0];

  // Same id and port, other protocol: the TCP listener goes.
  auto kept = dial(kPeerA, second->port());
  ASSERT_EQ(kept->exchange("tcp"), "tcp");
  reconcile({share("s1", "renamed", second->port(), "udp", {kPeerA})});
  EXPECT_EQ(kept->receive(), "<end>");
  EXPECT_EQ(server_->served(), std::vector<std::string>{"s1"});
}

TEST_F(ShareServerOnTun, UnknownProtocolsAndPortsAreRefusedAndTriedAgainNextTime) {
  makeServer();
  reconcile({share("caps", "caps", 8080, "TCP", {kPeerA}), share("big", "big", 65536 + 8080, "tcp", {kPeerA}),
             share("zero", "zero", 0, "udp", {kPeerA})});
  EXPECT_TRUE(server_->served().empty());
  const auto refused = log_->linesWith("paylasim baslatilamadi");
  ASSERT_EQ(refused.size(), 3u);
  const auto all = refused[0] + refused[1] + refused[2];
  EXPECT_NE(all.find(R"(bilinmeyen proto \"TCP\")"), std::string::npos) << all;
  EXPECT_NE(all.find("gecersiz port 73616"), std::string::npos) << all;
  EXPECT_NE(all.find("gecersiz port 0"), std::string::npos) << all;
  // Nothing listens on the port a bad share would have cut to 16 bits.
  EXPECT_EQ(dial(kPeerA, 8080)->exchange("x"), "<end>");

  reconcile({share("caps", "caps", 8080, "TCP", {kPeerA})});
  EXPECT_EQ(log_->linesWith("paylasim baslatilamadi").size(), 4u);
}

TEST_F(ShareServerOnTun, NothingListeningLocallyClosesThePeerAtOnce) {
  makeServer();
  const std::uint16_t port = 9;  // discard: nothing of ours listens there
  reconcile({share("s1", "dead", port, "tcp", {kPeerA})});
  auto a = dial(kPeerA, port);
  ASSERT_TRUE(a->connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->exchange("anyone?"), "<end>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return server_->connections("s1") == 0; }));
}

TEST_F(ShareServerOnTun, UDPFlowsEchoAreCutWithTheirPeerAndEndWhenBothSidesAreQuiet) {
  auto echo = fixtures::SocatEcho::start(Proto::UDP);
  ASSERT_TRUE(echo) << echo.error().text();
  makeServer(500ms);
  reconcile({share("u1", "dns", echo->port(), "udp", {kPeerA, kPeerB})});
  auto a = dial(kPeerA, echo->port(), SOCK_DGRAM);
  auto b = dial(kPeerB, echo->port(), SOCK_DGRAM);
  EXPECT_EQ(a->exchange("ping a"), "ping a");
  EXPECT_EQ(b->exchange("ping b"), "ping b");
  EXPECT_EQ(server_->connections("u1"), 2u);

  reconcile({share("u1", "dns", echo->port(), "udp", {kPeerA})});
  EXPECT_TRUE(eventually([&] { return server_->connections("u1") == 1; }));
  EXPECT_EQ(b->exchange("dropped", 500ms), "<none>");
  EXPECT_EQ(a->exchange("ping a again"), "ping a again");

  // Both sides quiet past the idle time: the flow ends, and the next
  // datagram opens a new one.
  EXPECT_TRUE(eventually([&] { return server_->connections("u1") == 0; }));
  EXPECT_EQ(a->exchange("back"), "back");
}

TEST_F(ShareServerOnTun, ListsPostedInQuickSuccessionEndWithTheNewestServed) {
  auto first = fixtures::SocatEcho::start(Proto::TCP);
  auto second = fixtures::SocatEcho::start(Proto::TCP);
  ASSERT_TRUE(first && second);
  makeServer();
  for (int i = 0; i < 20; ++i) {
    const auto port = i % 2 == 0 ? first->port() : second->port();
    server_->post({share("s" + std::to_string(i), "echo", port, "tcp", {kPeerA})});
  }
  server_->post({share("last", "echo", second->port(), "tcp", {kPeerA})});
  ASSERT_TRUE(eventually([&] { return server_->served() == std::vector<std::string>{"last"}; }));
  EXPECT_EQ(dial(kPeerA, second->port())->exchange("newest"), "newest");
  EXPECT_EQ(dial(kPeerA, first->port())->exchange("older"), "<end>");
}

TEST_F(ShareServerOnTun, ClosingTheServerClosesEveryShareAndConnection) {
  auto echo = fixtures::SocatEcho::start(Proto::TCP);
  ASSERT_TRUE(echo) << echo.error().text();
  makeServer();
  reconcile({share("s1", "echo", echo->port(), "tcp", {kPeerA})});
  auto a = dial(kPeerA, echo->port());
  ASSERT_EQ(a->exchange("hi"), "hi");
  server_->closeAll();
  EXPECT_EQ(a->receive(), "<end>");
  EXPECT_TRUE(server_->served().empty());
  EXPECT_TRUE(eventually([&] { return dial(kPeerA, echo->port())->exchange("x", 1s) == "<end>"; }));
  // Lists handed over later are not served.
  server_->post({share("s2", "echo", echo->port(), "tcp", {kPeerA})});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_->served().empty());
}

}  // namespace
}  // namespace wgnet::detail
