#pragma once
// Two agents on the stand-in's private network, each in a process of its own
// (a process holds one user-space stack): quarno-agent-host shares an nginx of
// this computer, and the test's own agent reaches it through access
// listeners, over TLS links. A test program that includes this runs in a
// network namespace of its own.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/net_testing.hpp"
#include "base/scope.hpp"
#include "core_itest_util.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/temp_dir.hpp"
#include "localctl/net_records.hpp"
#include "net_itest_util.hpp"
#include "net_peer_host.hpp"
#include "netstack/stack.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {

using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Entered before any thread of the process starts; the child processes
// (the peer agent, nginx, curl) are born in it too.
inline const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

// The shared CI machine runs this under two cores: waits are generous, and
// each ends as soon as its condition holds.
constexpr auto kSettle = std::chrono::seconds(30);
// A whole large download through both agents' stacks and the relay, which a
// sanitizer build on a busy machine moves at well under 1 MiB/s.
constexpr auto kBulkLimit = std::chrono::seconds(120);
constexpr std::uint64_t kPage = 4096;
// What the kernel may buffer between our agent and a slow reader (a loopback
// socket's send buffer grows up to 4 MiB), and a file three times as large,
// so that a cut or a live pipe shows behind the buffer.
constexpr std::uint64_t kBuffered = 4u << 20;
constexpr std::uint64_t kLarge = 3 * kBuffered;
inline const std::string kShare = "web";

inline std::string urlOf(const std::string& address, const std::string& file) {
  return "http://" + address + "/files/" + file;
}

// A GET of `path` read at a bounded pace through a small receive buffer, so
// that the pipe behind the listener stays busy for as long as the reading
// lasts (a large buffer would take the whole file at once).
class slowDownload {
 public:
  slowDownload(const std::string& address, const std::string& path, std::uint64_t bytesPerSecond)
      : thread_([this, address, path, bytesPerSecond] { run(address, path, bytesPerSecond); }) {}
  ~slowDownload() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t bodyBytes() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  // Waits until at least `n` body bytes arrived; false when the stream ended first.
  bool awaitBody(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kSettle, [&] { return body_ >= n || ended_; });
    return body_ >= n;
  }
  // Waits for the stream's end (the peer's end of stream or a reset); the
  // body bytes by then, or nothing when it did not end within `limit`.
  std::optional<std::uint64_t> awaitEnd(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
    return body_;
  }
  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void run(const std::string& address, const std::string& path, std::uint64_t rate) {
    auto finish = [this](std::string why) {
      std::lock_guard lock(mu_);
      failure_ = std::move(why);
      ended_ = true;
      cv_.notify_all();
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return finish("socket");
    const auto closeFd = base::ScopeExit([fd] { ::close(fd); });
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Reads block for a moment at most, so that the destructor can end them.
    const timeval tick{.tv_sec = 0, .tv_usec = 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return finish("connect");
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: peer\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return finish("send");
    std::string head;
    std::uint64_t total = 0;
    char buf[8192];
    const auto start = Clock::now();
    while (!stop_) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return finish(n == 0 ? "" : std::strerror(errno));
      total += static_cast<std::uint64_t>(n);
      {
        std::lock_guard lock(mu_);
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(buf, static_cast<std::size_t>(n));
          const auto at = head.find("\r\n\r\n");
          if (at != std::string::npos) body_ = head.size() - at - 4;
        } else {
          body_ += static_cast<std::uint64_t>(n);
        }
        cv_.notify_all();
      }
      std::this_thread::sleep_until(start + std::chrono::microseconds(total * 1000000 / rate));
    }
    finish("stopped");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t body_ = 0;
  bool ended_ = false;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string missingProgram() {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) return why;
  if (fixtures::findProgram("curl").empty()) return "curl is not installed";
  return {};
}

class ShareBetweenAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoNamespace.empty()) GTEST_SKIP() << kNoNamespace;
    if (auto why = missingProgram(); !why.empty()) GTEST_SKIP() << why;
    auto dir = fixtures::TempDir::create("agent-net-share");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));

    auto nginx = fixtures::Nginx::start({.files = {{"page", kPage}, {"large", kLarge}}});
    ASSERT_TRUE(nginx) << nginx.error().text();
    nginx_.emplace(std::move(*nginx));

    // The stand-in over TLS, with the coordinator on; without punching both
    // agents live in this namespace, reached through the relay alone.
    srv_ = startTLSNetServer(*dir_ / "ca.crt", netScript());
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(srv_->tls());

    // The peer: its share exists before our agent registers, so our first map offers it.
    std::vector<std::string> args = {"--net-share",
                                     kShare + "=" + std::to_string(nginx_->httpPort()) + "/tcp@group:all"};
    for (auto& a : peerArgs()) args.push_back(std::move(a));
    auto child = startPeerHost(dir_->path(), srv_->url(), {.args = std::move(args), .env = peerEnv()});
    ASSERT_TRUE(child) << child.error().text();
    peer_.emplace(std::move(*child));
    auto made = awaitPeerEvent(*peer_, "paylasim ", kSettle);
    ASSERT_TRUE(made) << made.error().text() << "\n" << peerLog();
    ASSERT_THAT(*made, StartsWith("paylasim olusturuldu: "));
    shareID_ = made->substr(std::string("paylasim olusturuldu: ").size());
    auto peerLink = awaitNetLink(*srv_, kSettle);
    ASSERT_TRUE(peerLink);
    peerConn_ = peerLink->conn;
    peerReg_ = peerLink->reg;
  }

  // Our agent, with the configured access listeners `access`; ready once the
  // peer's share is in its map.
  void startAgent(std::vector<NetAccessSpec> access = {}) {
    auto o = tlsNetOptions(srv_->hostPort(), *dir_ / "ca.crt", *dir_ / "ours" / "wg.key");
    o.timings.NetShareReply = 3s;
    o.NetAccess = std::move(access);
    o.OnNetEvent = events_.callback();
    tune(o);
    agent_ = std::make_unique<runningAgent>(std::move(o));
    ASSERT_TRUE(agent_->awaitState(StateConnected, kSettle));
    auto link = awaitNetLink(*srv_, kSettle);
    ASSERT_TRUE(link);
    conn_ = link->conn;
    reg_ = link->reg;
    auto ready = events_.awaitEvent("quarno net hazir: ", kSettle);
    ASSERT_TRUE(ready) << "our node did not become ready";
    readyAt_ = ready->at;
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kSettle);
    auto waited = awaitHere(agent().NetWaitReady(ctx));
    cancel();
    ASSERT_TRUE(waited) << waited.error().text();
    auto in = agent().NetSharesIn();
    ASSERT_TRUE(in) << in.error().text();
    ASSERT_EQ(in->size(), 1u);
    EXPECT_EQ(in->front().ID, shareID_);
    EXPECT_EQ(in->front().Name, kShare);
    EXPECT_EQ(in->front().Port, nginx_->httpPort());
    shareIn_ = in->front();
  }

  // What the direct-path cases change.
  virtual service::NetScript netScript() const { return {}; }
  virtual std::vector<std::string> peerArgs() const { return {}; }
  virtual std::vector<std::string> peerEnv() const { return {}; }
  virtual void tune(Options&) const {}

  Agent& agent() { return agent_->agent(); }

  base::Result<std::string> open(std::string local) {
    return awaitHere(agent().AccessOpen(base::Context::background(), kShare, std::move(local)));
  }

  // The page through `address`, tried until it comes: the peer takes our
  // address into the share's allow list from a map of its own.
  fixtures::CurlResult pageThrough(const std::string& address) {
    const auto end = Clock::now() + kSettle;
    for (;;) {
      auto r = fixtures::runCurl({"-sS", "--max-time", "20", urlOf(address, "page")});
      if ((r.exit == 0 && r.body.size() == kPage) || Clock::now() >= end) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // True once a connection to `address` is refused: a closed listener goes
  // on the agent's own time.
  static bool awaitRefused(const std::string& address) {
    const auto end = Clock::now() + kSettle;
    for (;;) {
      if (fixtures::runCurl({"-s", "--max-time", "10", urlOf(address, "page")}).exit == 7) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string peerLog() const { return peerHostLog(dir_->path()); }

  netEventLog events_;
  std::optional<fixtures::TempDir> dir_;
  std::optional<fixtures::Nginx> nginx_;
  std::unique_ptr<service::Server> srv_;
  std::optional<fixtures::ChildProcess> peer_;
  std::string shareID_;
  std::optional<service::Connection> peerConn_;
  protocol::NetRegister peerReg_;
  std::unique_ptr<runningAgent> agent_;
  std::optional<service::Connection> conn_;
  protocol::NetRegister reg_;
  protocol::NetShareIn shareIn_;  // the peer's share, as our first map offers it
  Clock::time_point readyAt_;
};

}  // namespace agent::testing
