// Shares and access listeners between two agents on the stand-in's private
// network, each in a process of its own (a process holds one user-space
// stack): quarno-agent-host shares an nginx of this computer, and the test's
// own agent reaches it through access listeners, over the relay on TLS links.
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
#include "net_itest_util.hpp"
#include "netstack/stack.hpp"
#include "netstack_fixture/namespace.hpp"
#include "protocol/net_map.hpp"

namespace agent::testing {
namespace {

using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Entered before any thread of the process starts; the child processes
// (the peer agent, nginx, curl) are born in it too.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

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
const std::string kShare = "web";

std::string urlOf(const std::string& address, const std::string& file) {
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

std::string missingProgram() {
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

    // The stand-in over TLS, with the coordinator on and no punching: both
    // agents live in this namespace, reached through the relay alone.
    srv_ = startTLSNetServer(*dir_ / "ca.crt");
    ASSERT_TRUE(srv_);
    ASSERT_TRUE(srv_->tls());

    // The peer: its share exists before our agent registers, so our first map offers it.
    fixtures::ChildOptions co;
    co.program = QN_AGENT_HOST_PATH;
    co.args = {"--server",    srv_->url(),
               "--ca",        (*dir_ / "ca.crt").string(),
               "--local",     "http://127.0.0.1:1",
               "--net-key",   (*dir_ / "peer" / "wg.key").string(),
               "--net-share", kShare + "=" + std::to_string(nginx_->httpPort()) + "/tcp@group:all"};
    co.env = {"HOME=" + (*dir_ / "peer").string(), "XDG_CONFIG_HOME=" + (*dir_ / "peer" / "config").string(),
              "QUARNO_TOKEN=test-token"};
    co.stderrPath = *dir_ / "peer.log";
    auto child = fixtures::ChildProcess::start(co);
    ASSERT_TRUE(child) << child.error().text();
    peer_.emplace(std::move(*child));
    auto made = peer_->awaitJSON(
        [](const boost::json::object& o) {
          return o.contains("net_event") && o.at("net_event").as_string().starts_with("paylasim ");
        },
        kSettle);
    ASSERT_TRUE(made) << made.error().text() << "\n" << peerLog();
    ASSERT_THAT(std::string(made->at("net_event").as_string()), StartsWith("paylasim olusturuldu: "));
    shareID_ = std::string(made->at("net_event").as_string()).substr(std::string("paylasim olusturuldu: ").size());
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

  std::string peerLog() const {
    std::ifstream in(*dir_ / "peer.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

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

TEST_F(ShareBetweenAgents, AnOpenedListenerReachesThePeersNginxAndClosingItSparesTheLivePipe) {
  startAgent();
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  auto event = events_.awaitEvent("erisim: ", kSettle);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, "erisim: " + kShare + " -> " + *at);

  const auto page = pageThrough(*at);
  ASSERT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));

  // A download runs while the listener closes: it goes on to its end, and
  // nothing new gets in.
  slowDownload download(*at, "/files/large", kLarge / 2);
  ASSERT_TRUE(download.awaitBody(128 * 1024)) << download.failure();
  auto closed = awaitHere(agent().AccessClose(*at));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_TRUE(awaitRefused(*at)) << "the closed listener still accepts";
  // More than the kernel can hold was still to come through the pipe.
  EXPECT_LT(download.bodyBytes() + kBuffered, kLarge) << "the download was nearly over before the listener closed";
  EXPECT_EQ(download.awaitEnd(kBulkLimit), kLarge) << download.failure();

  // Closed once is closed: the address, and any address never opened, is unknown.
  for (const std::string& address : {*at, std::string("127.0.0.1:1")}) {
    auto again = awaitHere(agent().AccessClose(address));
    ASSERT_FALSE(again) << address;
    EXPECT_EQ(again.error().text(), "bu adreste IPC ile acilmis erisim dinleyicisi yok: " + address);
  }
}

TEST_F(ShareBetweenAgents, OurShareRequestsGetTheServicesAnswerAndAreListedAndDeletedByIdOrName) {
  startAgent();
  const std::vector<localctl::Grantee> to{{"group", "all"}};
  auto create = [&](const std::string& name) {
    return awaitHere(
        agent().ShareCreate(base::Context::background(), {.Name = name, .Port = 5432, .Proto = "", .To = to}));
  };
  struct answerCase {
    const char* answer;
    std::string error;  // empty: the share is made
  };
  std::vector<std::string> made;
  for (const auto& c :
       {answerCase{"silent", "sunucu paylasim yanitini vermedi"}, answerCase{"refuse", "paylasim izni yok (forbidden)"},
        answerCase{"ok", ""}, answerCase{"ok", ""}}) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(srv_->setNetShareAnswer(c.answer));
    const auto start = Clock::now();
    auto r = create("db");
    const auto took = Clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Name, "db");
      made.push_back(r->ID);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // The agent's timing bounds the wait for an answer that never comes, not the product's 15 s.
    if (std::string_view(c.answer) == "silent") {
      EXPECT_LT(took, std::chrono::seconds(12));
    }
  }
  ASSERT_EQ(made.size(), 2u);

  // Both reach our map, allowing the peer, which the relay reaches.
  auto listAtLeast = [&](std::size_t n) {
    base::Result<std::vector<localctl::ShareInfo>> listed = base::fail("not listed");
    for (const auto end = Clock::now() + kSettle; Clock::now() < end;) {
      listed = awaitHere(agent().ShareList());
      if (listed && listed->size() == n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listed;
  };
  auto listed = listAtLeast(2);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  const std::string peerIP = agent().NetSharesIn()->front().OwnerIP;
  for (const auto& s : *listed) {
    EXPECT_EQ(s.Name, "db");
    EXPECT_EQ(s.Allow, std::vector<std::string>{peerIP});
    EXPECT_EQ(s.Path, "relay");
    EXPECT_EQ(s.To, to);
  }

  struct deleteCase {
    std::string text;
    std::string error;
  };
  for (const auto& c :
       {deleteCase{"  ", "paylasim id veya adi gerekli"}, deleteCase{"nope", "paylasim bulunamadi: nope"},
        deleteCase{"db", "birden fazla paylasim bu adla eslesti; id kullanin: db"}}) {
    auto r = awaitHere(agent().ShareDelete(base::Context::background(), c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto byID = awaitHere(agent().ShareDelete(base::Context::background(), made[0]));
  ASSERT_TRUE(byID) << byID.error().text();
  EXPECT_EQ(byID->ID, made[0]);
  EXPECT_EQ(byID->To, to);
  // Once the map dropped it, the name is one share's again.
  listed = listAtLeast(1);
  ASSERT_TRUE(listed && listed->size() == 1u);
  auto byName = awaitHere(agent().ShareDelete(base::Context::background(), "db"));
  ASSERT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(byName->ID, made[1]);
  listed = listAtLeast(0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// Which side a map takes the share from: the dialing side (our node closes
// what it dialed) or the owner (its share server stops the share).
enum class dropSide { ours, owner };
const char* sideName(dropSide side) { return side == dropSide::ours ? "ByOurMap" : "ByTheOwnersMap"; }
void PrintTo(dropSide side, std::ostream* os) { *os << sideName(side); }

class AShareDropped : public ShareBetweenAgents, public ::testing::WithParamInterface<dropSide> {
 protected:
  // A delta map for the node `reg` registered, at `ip`.
  static protocol::NetMap deltaFor(const protocol::NetRegister& reg, const std::string& ip, std::int64_t epoch) {
    protocol::NetMap m;
    m.Epoch = epoch;
    m.Self = {.NodeID = {},
              .WGPub = reg.WGPub,
              .IP = ip,
              .Name = reg.Name,
              .Kind = "agent",
              .Online = true,
              .DiscoPub = {},
              .TUN = false};
    return m;
  }
};

TEST_P(AShareDropped, CutsARunningDownloadAndTheListenerServesAgainOnceItIsBack) {
  startAgent();
  auto at = open("127.0.0.1:0");
  ASSERT_TRUE(at) << at.error().text();
  ASSERT_EQ(pageThrough(*at).exit, 0) << peerLog();

  // Four seconds when nothing cuts it.
  slowDownload download(*at, "/files/large", kLarge / 4);
  ASSERT_TRUE(download.awaitBody(128 * 1024)) << download.failure();

  auto stack = NetStackForTesting(agent());
  ASSERT_TRUE(stack);
  const std::string ourIP = stack->Address().to_string();
  // Maps of the side under test: without the share (epoch 1000), then with it again.
  auto sideMap = [&](std::int64_t epoch, bool with) {
    if (GetParam() == dropSide::ours) {
      auto m = deltaFor(reg_, ourIP, epoch);
      if (with) {
        m.SharesIn = {shareIn_};
      } else {
        m.RemovedSharesIn = {shareID_};
      }
      return srv_->sendNetMap(*conn_, m);
    }
    auto m = deltaFor(peerReg_, shareIn_.OwnerIP, epoch);
    if (with) {
      m.SharesOut = {{.ID = shareID_, .Name = kShare, .Port = shareIn_.Port, .Proto = "tcp", .Allow = {ourIP}}};
    } else {
      m.RemovedSharesOut = {shareID_};
    }
    return srv_->sendNetMap(*peerConn_, m);
  };
  ASSERT_TRUE(sideMap(1000, false));

  const auto got = download.awaitEnd(kBulkLimit);
  ASSERT_TRUE(got) << "the download was not cut";
  EXPECT_LT(*got, kLarge) << "the whole file came through a dropped share";
  EXPECT_EQ(agent().NetSharesIn()->empty(), GetParam() == dropSide::ours);
  // The listener stays, but no longer reaches anything.
  const auto after = fixtures::runCurl({"-s", "--max-time", "20", urlOf(*at, "page")});
  EXPECT_NE(after.exit, 0);
  EXPECT_NE(after.exit, 7) << "the listener closed with the share";

  ASSERT_TRUE(sideMap(1001, true));
  const auto back = pageThrough(*at);
  EXPECT_EQ(back.exit, 0) << peerLog();
  EXPECT_EQ(back.body, fixtures::Nginx::expectedContent(kPage));
}

INSTANTIATE_TEST_SUITE_P(Sides, AShareDropped, ::testing::Values(dropSide::ours, dropSide::owner),
                         [](const auto& info) { return sideName(info.param); });

TEST_F(ShareBetweenAgents, ABusyLocalPortExhaustsTheConfiguredRetriesButFailsAnOpenAtOnce) {
  auto busy = fixtures::listenLoopback(4);
  ASSERT_TRUE(busy) << busy.error().text();
  const std::string busyAt = "127.0.0.1:" + std::to_string(busy->port);
  auto freePort = fixtures::freeLoopbackPort();
  ASSERT_TRUE(freePort) << freePort.error().text();
  const std::string freeAt = "127.0.0.1:" + std::to_string(*freePort);

  startAgent({{.Target = kShare, .Local = busyAt}, {.Target = kShare, .Local = freeAt}});
  auto failed = events_.awaitEvent("dinlenemedi: ", kSettle);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->line, ::testing::HasSubstr("in use")) << failed->line;
  // Five tries, 100 + 200 + 400 + 800 ms apart.
  EXPECT_GE(failed->at - readyAt_, std::chrono::milliseconds(1500));
  auto served = events_.awaitEvent("erisim: ", kSettle);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->line, "erisim: " + kShare + " -> " + freeAt);
  const auto page = pageThrough(freeAt);
  EXPECT_EQ(page.exit, 0) << page.body << "\n" << peerLog();
  EXPECT_EQ(page.body, fixtures::Nginx::expectedContent(kPage));

  const auto start = Clock::now();
  auto opened = open(busyAt);
  const auto took = Clock::now() - start;
  ::close(busy->fd);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text(), StartsWith("dinlenemedi: "));
  EXPECT_LT(took, std::chrono::milliseconds(1000)) << "an opened listener is tried once";
}

}  // namespace
}  // namespace agent::testing
