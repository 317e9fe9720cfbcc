// TCP and UDP stream tunnels end to end: the stand-in service, an agent and
// real local peers on loopback (socat echoes, and small peers written here
// where a test needs a peer that half-closes, stalls or stays silent).
// Visitors use the stand-in's public ports; exchanges that need a close look
// at the link are driven by hand with ids the test picks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "core_itest_util.hpp"
#include "fixtures/socat_echo.hpp"
#include "protocol/envelope.hpp"
#include "protocol/tunnels.hpp"
#include "protocol/window_update.hpp"

namespace agent::testing {
namespace {

using fixtures::SocatEcho;
using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_SOCAT() \
  if (auto why = SocatEcho::unavailable(); !why.empty()) GTEST_SKIP() << why

// ---- small loopback peers ----------------------------------------------

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP listener on loopback. `rcvbuf` > 0 makes accepted sockets take little
// before the sender stalls.
Fd listenTCP(int backlog = 64, int rcvbuf = 0, std::uint16_t port = 0, const char* ip = "127.0.0.1") {
  Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto a = loopback(port, ip);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0) return Fd();
  return l;
}

Fd acceptOne(const Fd& l, std::chrono::milliseconds timeout = 5s) {
  pollfd p{l.fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Fd();
  return Fd(::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

Fd connectTCP(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  auto a = loopback(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` bytes, the peer's end (eof set) or the time-out.
struct readResult {
  std::string data;
  bool eof = false;
};
readResult readFor(int fd, std::size_t want, std::chrono::milliseconds timeout) {
  readResult r;
  const auto end = Clock::now() + timeout;
  std::vector<char> buf(1 << 16);
  while (r.data.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      r.eof = true;
      break;
    }
    r.data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return r;
}

// Accepts every connection and keeps it open; tells how many ended since.
class Holder {
 public:
  Holder() : l_(listenTCP(4096)) {
    port_ = portOf(l_.fd);
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // Accepted connections whose other end has gone.
  int ended() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& f : fds_) {
      pollfd p{f.fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(f.fd, &c, 1, MSG_DONTWAIT) <= 0) ++n;
    }
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{l_.fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      Fd f(::accept4(l_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!f) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(std::move(f));
      ++accepted_;
    }
  }
  Fd l_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<Fd> fds_;
  std::thread thread_;
};

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// ---- the rig -------------------------------------------------------------

struct Rig : linked {
  explicit Rig(std::vector<protocol::TunnelSpec> tunnels, std::function<void(Timings&)> tune = {},
               std::function<void(service::Options&)> tuneService = {}) {
    service::Options so;
    so.handshake.ack.Tunnels = std::move(tunnels);
    so.inboxLimit = 1 << 16;
    if (tuneService) tuneService(so);
    auto o = pinnedOptions();
    if (tune) tune(o.timings);
    static_cast<linked&>(*this) = connectAgent(std::move(o), std::move(so));
  }

  void open(std::uint64_t id, std::string tunnel, std::string proto = "tcp", std::vector<std::string> caps = {},
            std::string dest = {}) {
    protocol::StreamOpen o;
    o.Type = std::string(protocol::TypeStreamOpen);
    o.ReqID = id;
    o.TunnelID = std::move(tunnel);
    o.Proto = std::move(proto);
    o.Caps = std::move(caps);
    o.Dest = std::move(dest);
    auto text = protocol::Marshal(o, protocol::TypeStreamOpen);
    ASSERT_TRUE(text);
    ASSERT_TRUE(conn->sendText(*text));
  }
  void close(std::uint64_t id) {
    auto text = protocol::Marshal(protocol::StreamClose{std::string(protocol::TypeStreamClose), id, "ziyaretci gitti"},
                                  protocol::TypeStreamClose);
    ASSERT_TRUE(text);
    ASSERT_TRUE(conn->sendText(*text));
  }
  void data(std::uint64_t id, std::string_view payload, protocol::FrameKind kind = protocol::FrameStreamData,
            bool fin = false) {
    ASSERT_TRUE(conn->sendFrame(kind, id, 0, fin, base::asBytes(payload)));
  }
  void grant(std::uint64_t id, std::int64_t n) {
    auto text = protocol::Marshal(protocol::WindowUpdate{std::string(protocol::TypeWindowUpdate), id, n},
                                  protocol::TypeWindowUpdate);
    ASSERT_TRUE(conn->sendText(*text));
  }
  template <class T>
  std::optional<T> await(std::string_view type, std::chrono::milliseconds timeout = 5s) {
    return awaitRecord<T>(*conn, type, timeout);
  }
  std::optional<protocol::StreamAck> ack(std::chrono::milliseconds timeout = 5s) {
    return await<protocol::StreamAck>(protocol::TypeStreamAck, timeout);
  }
  std::optional<protocol::StreamClose> closed(std::chrono::milliseconds timeout = 5s) {
    return await<protocol::StreamClose>(protocol::TypeStreamClose, timeout);
  }
  // The next "stream_close" of `id`, skipping those of other streams.
  bool closedFor(std::uint64_t id, std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      auto c = closed(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!c) return false;
      if (c->ReqID == id) return true;
    }
    return false;
  }
  // Bytes of the kind-4 frames of `id` until `want` bytes or the time-out.
  std::string collect(std::uint64_t id, std::size_t want, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    const auto end = Clock::now() + timeout;
    while (out.size() < want && Clock::now() < end) {
      auto f = conn->nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!f) break;
      EXPECT_EQ(f->id, id);
      out.append(base::asText(f->payload));
    }
    return out;
  }
};

protocol::TunnelSpec tunnel(const std::string& id, std::string target) {
  return {id, {id + ".localhost"}, std::move(target)};
}

// ---- tests ---------------------------------------------------------------

TEST(StreamTunnel, VisitorsReachSocatEchoesThroughThePublicPorts) {
  SKIP_WITHOUT_SOCAT();
  auto tcpEcho = SocatEcho::start(SocatEcho::Proto::TCP);
  ASSERT_TRUE(tcpEcho) << tcpEcho.error().text();
  auto udpEcho = SocatEcho::start(SocatEcho::Proto::UDP);
  ASSERT_TRUE(udpEcho) << udpEcho.error().text();
  Rig rig({tunnel("t", "tcp://" + tcpEcho->hostPort() + "/"), tunnel("u", "udp://" + udpEcho->hostPort()),
           tunnel("net", "subnet:127.0.0.0/8")},
          {}, [&](service::Options& so) { so.streamDest["net"] = tcpEcho->hostPort(); });
  ASSERT_TRUE(rig.conn);
  for (const auto& l : rig.srv->publicListeners()) {
    EXPECT_EQ(l.kind, l.tunnelID == "u" ? "udp" : "tcp") << l.tunnelID;
  }

  // 50 MiB each way at once, under credit, ended by a half-close: all of it
  // comes back, in order, and then the stream ends.
  {
    auto s = connectTCP(rig.srv->publicAddress("t"));
    ASSERT_TRUE(s);
    const std::string payload = randomBytes(50u << 20);
    std::thread writer([&] {
      EXPECT_TRUE(sendAll(s.fd, payload));
      ::shutdown(s.fd, SHUT_WR);
    });
    auto back = readFor(s.fd, payload.size() + 1, 60s);
    writer.join();
    EXPECT_EQ(back.data.size(), payload.size());
    EXPECT_TRUE(back.data == payload) << "the echo differs";
    EXPECT_TRUE(back.eof || readFor(s.fd, 1, 5s).eof);
  }
  // The subnet tunnel dials the destination the service names.
  {
    auto s = connectTCP(rig.srv->publicAddress("net"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sendAll(s.fd, "subnet hello"));
    EXPECT_EQ(readFor(s.fd, 12, 5s).data, "subnet hello");
  }
  // UDP: each datagram comes back as one datagram.
  {
    Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto pub = rig.srv->publicAddress("u");
    auto to = loopback(static_cast<std::uint16_t>(std::stoi(pub.substr(pub.rfind(':') + 1))));
    ASSERT_EQ(::connect(u.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    for (const std::string& d : std::vector<std::string>{"one", "two two", std::string(1200, 'x')}) {
      ASSERT_EQ(::send(u.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
      pollfd p{u.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no echo of " << d.size() << " bytes";
      std::string got(2000, '\0');
      const auto n = ::recv(u.fd, got.data(), got.size(), 0);
      got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      EXPECT_EQ(got, d);
    }
  }
  // The public side kept every message of its streams to itself.
  for (const auto& m : rig.conn->pending()) {
    EXPECT_FALSE(m.binary || m.type.starts_with("stream_") || m.type == "window_update") << m.type;
  }
}

TEST(StreamTunnel, CreditBoundsWhatTheAgentSendsPerFrameCost) {
  auto l = listenTCP();
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(portOf(l.fd)))});
  ASSERT_TRUE(rig.conn);
  rig.open(7, "t", "tcp", {"credit"});
  auto peer = acceptOne(l);
  ASSERT_TRUE(peer);
  auto ack = rig.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Caps, std::vector<std::string>{"credit"});
  std::thread writer([fd = peer.fd] { (void)sendAll(fd, randomBytes(8u << 20)); });

  // Frames until the agent runs out of its 2 MiB window: each costs its
  // payload plus 4096, counted once. Until `floor` is reached a slow machine
  // may pause between frames; after it, half a second of quiet ends the drain.
  auto drain = [&](std::int64_t floor) {
    std::int64_t cost = 0;
    std::size_t frames = 0;
    while (auto f = rig.conn->nextFrame(cost > floor ? 500ms : 10s)) {
      EXPECT_EQ(f->kind, protocol::FrameStreamData);
      EXPECT_LE(f->payload.size(), 32768u);
      EXPECT_FALSE(f->fin);
      cost += static_cast<std::int64_t>(f->payload.size()) + 4096;
      ++frames;
    }
    return std::pair(cost, frames);
  };
  constexpr std::int64_t frameCost = 32768 + 4096;
  auto [cost, frames] = drain((2 << 20) - frameCost);
  EXPECT_LE(cost, 2 << 20);
  EXPECT_GT(cost, (2 << 20) - frameCost) << "the window was not used up: " << frames << " frames";
  // What was left of the window counts together with the grant.
  rig.grant(7, 1 << 20);
  auto [more, moreFrames] = drain((3 << 20) - frameCost - cost);
  EXPECT_LE(cost + more, 3 << 20);
  EXPECT_GT(cost + more, (3 << 20) - frameCost) << moreFrames << " frames after the grant";
  ::shutdown(peer.fd, SHUT_RDWR);
  writer.join();
}

TEST(StreamTunnel, AnOpenThatReusesAnIdEndsTheOldStreamAndLeavesTheNewOneAlone) {
  auto l = listenTCP();
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(portOf(l.fd)))});
  ASSERT_TRUE(rig.conn);
  rig.open(9, "t", "tcp", {"credit", "half_close"});
  auto first = acceptOne(l);
  ASSERT_TRUE(first);
  ASSERT_TRUE(rig.ack());
  rig.data(9, "to-first");
  EXPECT_EQ(readFor(first.fd, 8, 5s).data, "to-first");

  // The service gives the id to a new visitor: the old stream ends, and
  // nothing of its clean-up reaches the new one.
  rig.open(9, "t", "tcp", {"credit", "half_close"});
  auto second = acceptOne(l);
  ASSERT_TRUE(second);
  ASSERT_TRUE(rig.ack());
  EXPECT_TRUE(readFor(first.fd, 1, 5s).eof) << "the old stream stayed open";
  EXPECT_FALSE(rig.closed(300ms)) << "the old stream spoke for the id";

  rig.data(9, "to-second");
  EXPECT_EQ(readFor(second.fd, 9, 5s).data, "to-second");
  ASSERT_TRUE(sendAll(second.fd, "back"));
  EXPECT_EQ(rig.collect(9, 4), "back");
  rig.close(9);
  EXPECT_TRUE(rig.closedFor(9));
}

TEST(StreamTunnel, HalfCloseEndsEachDirectionOnItsOwn) {
  auto l = listenTCP();
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(portOf(l.fd)))});
  ASSERT_TRUE(rig.conn);
  rig.open(3, "t", "tcp", {"half_close", "credit"});
  auto peer = acceptOne(l);
  ASSERT_TRUE(peer);
  auto ack = rig.ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Caps, (std::vector<std::string>{"credit", "half_close"}));

  // The local side ends its direction: its bytes, then exactly one empty fin frame.
  ASSERT_TRUE(sendAll(peer.fd, "from local"));
  ::shutdown(peer.fd, SHUT_WR);
  EXPECT_EQ(rig.collect(3, 10), "from local");
  auto fin = rig.conn->nextFrame(5s);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->kind, protocol::FrameStreamData);
  EXPECT_TRUE(fin->fin);
  EXPECT_TRUE(fin->payload.empty());
  EXPECT_FALSE(rig.conn->nextFrame(300ms)) << "a second frame followed the end";
  EXPECT_FALSE(rig.closed(100ms)) << "the local end closed the whole stream";

  // The service's direction still works, and its end reaches the local side.
  rig.data(3, "from service");
  rig.data(3, "", protocol::FrameStreamData, true);
  auto got = readFor(peer.fd, 100, 5s);
  EXPECT_EQ(got.data, "from service");
  EXPECT_TRUE(got.eof);
  // With both ends done, the service's close takes effect at once.
  rig.close(3);
  EXPECT_TRUE(readFor(peer.fd, 1, 2s).eof);
  EXPECT_FALSE(rig.conn->nextFrame(200ms));
}

TEST(StreamTunnel, WithoutHalfCloseAnEmptyFrameIsNothingAndTheLocalEndClosesTheStream) {
  auto l = listenTCP();
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(portOf(l.fd)))});
  ASSERT_TRUE(rig.conn);
  rig.open(4, "t");
  auto peer = acceptOne(l);
  ASSERT_TRUE(peer);
  auto ack = rig.ack();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->Caps.empty());
  EXPECT_TRUE(ack->Code.empty());

  rig.data(4, "", protocol::FrameStreamData, true);
  rig.data(4, "still open");
  auto got = readFor(peer.fd, 10, 5s);
  EXPECT_EQ(got.data, "still open");
  EXPECT_FALSE(got.eof);

  ::shutdown(peer.fd, SHUT_WR);
  auto closed = rig.closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->ReqID, 4u);
  EXPECT_TRUE(closed->Reason.empty());
  EXPECT_FALSE(rig.conn->nextFrame(100ms)) << "an end frame was sent without half-close";
}

TEST(StreamTunnel, CapsAreAnsweredInOrderForTcpOnlyAndOnlyLowerCaseUdpIsUdp) {
  Holder holder;
  Rig rig({tunnel("t", holder.hostPort())});
  ASSERT_TRUE(rig.conn);
  struct capCase {
    std::string proto;
    std::vector<std::string> offered;
    std::vector<std::string> answered;
  };
  const std::vector<capCase> cases = {
      {"tcp", {"half_close", "credit"}, {"credit", "half_close"}},
      {"", {"x", "credit"}, {"credit"}},
      {"tcp", {"half_close"}, {"half_close"}},
      {"tcp", {"Credit", "HALF_CLOSE"}, {}},
      {"UDP", {"half_close", "credit"}, {"credit", "half_close"}},  // upper case: a TCP stream
      {"udp", {"half_close", "credit"}, {}},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    rig.open(++id, "t", c.proto, c.offered);
    auto ack = rig.ack();
    ASSERT_TRUE(ack) << c.proto;
    EXPECT_EQ(ack->ReqID, id);
    EXPECT_TRUE(ack->Code.empty()) << ack->Message;
    EXPECT_EQ(ack->Caps, c.answered) << "proto " << c.proto;
    rig.close(id);
  }
  // Only the TCP streams reached the listener.
  auto deadline = Clock::now() + 2s;
  while (holder.accepted() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(holder.accepted(), 5);
}

TEST(StreamTunnel, RefusalsNameTheirReason) {
  auto closed = listenTCP();
  const auto deadPort = portOf(closed.fd);
  closed.reset();
  Rig rig({tunnel("meta", "169.254.169.254:80"), tunnel("meta6", "[::ffff:169.254.169.254]:80"),
           tunnel("bare", "localhost"), tunnel("app", "qapp://shop/web"), tunnel("net", "subnet:10.0.0.0/24"),
           tunnel("badnet", "subnet:10.0.0.0/99"), tunnel("dead", "127.0.0.1:" + std::to_string(deadPort))});
  ASSERT_TRUE(rig.conn);
  struct refusal {
    std::string tunnel;
    std::string dest;
    std::string message;  // a prefix for the dial failure
  };
  const std::vector<refusal> cases = {
      {"meta", "", "SSRF korumasi: hedef engellendi"},
      {"meta6", "", "SSRF korumasi: hedef engellendi"},
      {"bare", "", "ham tunel hedefi host:port biciminde olmali (or. localhost:25565)"},
      {"nosuch", "", "ham tunel hedefi host:port biciminde olmali (or. localhost:25565)"},  // no target, no local URL
      {"app", "", "uygulama calismiyor"},
      {"net", "10.0.1.7:80", "hedef ilan edilen alt agin disinda"},
      {"net", "10.0.0.7:0", "gecersiz port"},
      {"net", "db:80", "alt ag hedefi bir IP adresi olmali"},
      {"badnet", "10.0.0.7:80", "gecersiz alt ag tanimi"},
      {"dead", "", "yerel hedefe baglanilamadi: "},
  };
  std::uint64_t id = 200;
  for (const auto& c : cases) {
    rig.open(++id, c.tunnel, "tcp", {"credit"}, c.dest);
    auto ack = rig.ack();
    ASSERT_TRUE(ack) << c.tunnel;
    EXPECT_EQ(ack->ReqID, id);
    EXPECT_EQ(ack->Code, "local_unreachable") << c.tunnel;
    EXPECT_TRUE(ack->Message.starts_with(c.message)) << c.tunnel << ": " << ack->Message;
    EXPECT_TRUE(ack->Caps.empty());
  }
  EXPECT_FALSE(rig.closed(200ms)) << "a refused open is closed by nothing";
}

TEST(StreamTunnel, SensitivePortsAreDialledForRawStreams) {
  // Port 22 itself: needs root (CI has it) and a free port on some loopback address.
  Fd l;
  std::string ip;
  for (const char* candidate : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    l = listenTCP(16, 0, 22, candidate);
    if (l) {
      ip = candidate;
      break;
    }
  }
  if (!l) GTEST_SKIP() << "no loopback address has port 22 free to bind (root needed)";
  Rig rig({tunnel("ssh", "tcp://" + ip + ":22")});
  ASSERT_TRUE(rig.conn);
  rig.open(22, "ssh");
  auto peer = acceptOne(l);
  ASSERT_TRUE(peer);
  auto ack = rig.ack();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->Code.empty()) << ack->Message;
  ASSERT_TRUE(sendAll(peer.fd, "SSH-2.0-test\r\n"));
  EXPECT_EQ(rig.collect(22, 14), "SSH-2.0-test\r\n");
}

TEST(StreamTunnel, CloseFromTheServiceWaitsForQueuedBytesWithinItsTimers) {
  constexpr auto grace = 400ms;
  constexpr auto finWait = 600ms;
  auto l = listenTCP(64, 4096);
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(portOf(l.fd)))}, [&](Timings& t) {
    t.StreamCloseGrace = grace;
    t.StreamFinWait = finWait;
  });
  ASSERT_TRUE(rig.conn);

  // Bytes queued, no half-close: they are written, the local side is
  // half-closed, and the connection closes a grace period later; until then
  // the local side may still answer.
  {
    rig.open(10, "t");
    auto peer = acceptOne(l);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(rig.ack());
    rig.data(10, "last words");
    const auto start = Clock::now();
    rig.close(10);
    auto got = readFor(peer.fd, 100, 5s);
    EXPECT_EQ(got.data, "last words");
    EXPECT_TRUE(got.eof);
    ASSERT_TRUE(sendAll(peer.fd, "late reply"));
    EXPECT_EQ(rig.collect(10, 10), "late reply");
    ASSERT_TRUE(rig.closed(5s));
    EXPECT_GE(Clock::now() - start, grace - 50ms);
  }
  // Half-close on and the service's end already received: closed as soon as
  // that end is written, well before the fin wait runs out.
  {
    rig.open(11, "t", "tcp", {"half_close"});
    auto peer = acceptOne(l);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(rig.ack());
    rig.data(11, "bye");
    rig.data(11, "", protocol::FrameStreamData, true);
    const auto start = Clock::now();
    rig.close(11);
    ASSERT_TRUE(rig.closed(5s));
    EXPECT_LT(Clock::now() - start, finWait - 100ms);
    auto got = readFor(peer.fd, 100, 2s);
    EXPECT_EQ(got.data, "bye");
    EXPECT_TRUE(got.eof);
  }
  // The same with a local reader that takes nothing: the end cannot be
  // written, so the fin wait ends the stream.
  {
    rig.open(12, "t", "tcp", {"half_close"});
    auto peer = acceptOne(l);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(rig.ack());
    const std::string chunk(64 * 1024, 's');
    for (int i = 0; i < 48; ++i) rig.data(12, chunk);  // 3 MiB: more than the socket buffers take
    rig.data(12, "", protocol::FrameStreamData, true);
    const auto start = Clock::now();
    rig.close(12);
    ASSERT_TRUE(rig.closed(5s));
    EXPECT_GE(Clock::now() - start, finWait - 50ms);
  }
}

TEST(StreamTunnel, CloseDuringTheDialStopsIt) {
  // A listener whose accept queue is full: a connect to it waits.
  auto l = listenTCP(0);
  const auto port = portOf(l.fd);
  std::vector<Fd> fill;
  for (int i = 0; i < 3; ++i) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto a = loopback(port);
    (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(std::move(s));
  }
  std::this_thread::sleep_for(100ms);
  Rig rig({tunnel("t", "127.0.0.1:" + std::to_string(port))}, [](Timings& t) { t.StreamDial = 20s; });
  ASSERT_TRUE(rig.conn);
  rig.open(30, "t", "tcp", {"credit"});
  EXPECT_FALSE(rig.ack(300ms)) << "the dial was not held up";
  const auto start = Clock::now();
  rig.close(30);
  // The cancelled dial is reported as a failed one, never as an open stream.
  auto ack = rig.ack(5s);
  ASSERT_TRUE(ack);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(ack->Code, "local_unreachable");
  EXPECT_TRUE(ack->Message.starts_with("yerel hedefe baglanilamadi: ")) << ack->Message;
  EXPECT_FALSE(rig.ack(300ms));
  EXPECT_EQ(rig.agent->agent().LastStatus().State, StateConnected);
}

TEST(StreamTunnel, UdpFlowsEndWhenTheLocalTargetIsSilentAndWhenAWriteFails) {
  constexpr auto idle = 400ms;
  Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  ASSERT_EQ(::bind(silent.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto port = std::to_string(portOf(silent.fd));
  Rig rig({tunnel("u", "udp://127.0.0.1:" + port)}, [&](Timings& t) {
    t.StreamUDPIdle = idle;
    t.UDPStatsEvery = 100ms;
  });
  ASSERT_TRUE(rig.conn);

  // Datagrams keep coming from the service, none from the local target.
  rig.open(40, "u", "udp", {"credit", "half_close"});
  auto ack = rig.ack();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->Caps.empty());
  const auto start = Clock::now();
  std::optional<protocol::StreamClose> closed;
  int sent = 0;
  while (!closed && Clock::now() - start < 5s) {
    rig.data(40, "ping " + std::to_string(sent++), protocol::FrameDatagram);
    closed = rig.closed(50ms);
  }
  ASSERT_TRUE(closed) << "the silent flow never ended";
  EXPECT_GE(Clock::now() - start, idle - 50ms);
  char buf[64];
  const auto n = ::recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "ping 0");

  // A datagram the local socket refuses (too large for UDP) is one drop and the end of the flow.
  rig.open(41, "u", "udp");
  ASSERT_TRUE(rig.ack());
  rig.data(41, std::string(70000, 'x'), protocol::FrameDatagram);
  auto end = rig.closed(2s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->ReqID, 41u);
  auto stats = rig.conn->nextOfType("udp_agent_stats", 3s);
  ASSERT_TRUE(stats) << "no drop report";
  EXPECT_EQ(stats->as_object().at("dropped").as_object().at("u").as_int64(), 1) << boost::json::serialize(*stats);
}

TEST(StreamTunnel, ALocalDatagramLargerThanAFrameIsDroppedAndCountedNeverCut) {
  Fd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  ASSERT_EQ(::bind(peer.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Rig rig({tunnel("u", "udp://127.0.0.1:" + std::to_string(portOf(peer.fd)))},
          [](Timings& t) { t.UDPStatsEvery = 100ms; });
  ASSERT_TRUE(rig.conn);
  rig.open(50, "u", "udp");
  ASSERT_TRUE(rig.ack());
  // The service's first datagram tells the peer where the flow comes from.
  rig.data(50, "hello", protocol::FrameDatagram);
  pollfd p{peer.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  sockaddr_in agent{};
  socklen_t len = sizeof agent;
  char first[16];
  ASSERT_EQ(::recvfrom(peer.fd, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&agent), &len), 5);

  // A frame carries 32768 bytes: exactly that passes, one byte more does not.
  for (const std::size_t size : {std::size_t{32769}, std::size_t{60000}, std::size_t{32768}, std::size_t{5}}) {
    const std::string d(size, 'd');
    ASSERT_EQ(::sendto(peer.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&agent), len),
              static_cast<ssize_t>(d.size()));
  }
  std::vector<std::size_t> sizes;
  while (sizes.size() < 2) {
    auto f = rig.conn->nextFrame(5s);
    ASSERT_TRUE(f) << "frames so far: " << sizes.size();
    EXPECT_EQ(f->kind, protocol::FrameDatagram);
    sizes.push_back(f->payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 5}));
  // The two drops may fall into one report or straddle two.
  std::int64_t dropped = 0;
  while (dropped < 2) {
    auto stats = rig.conn->nextOfType("udp_agent_stats", 3s);
    ASSERT_TRUE(stats) << "drops reported so far: " << dropped;
    dropped += stats->as_object().at("dropped").as_object().at("u").as_int64();
  }
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(rig.closed(200ms)) << "a dropped datagram does not end the flow";
}

TEST(StreamTunnel, StrayFramesSlowReadersAndTargetChangesStayWithTheirStream) {
  auto l = listenTCP(64, 4096);
  const std::string target = "127.0.0.1:" + std::to_string(portOf(l.fd));
  Rig rig({tunnel("t", target), tunnel("other", target)}, [](Timings& t) { t.StreamCloseGrace = 200ms; });
  ASSERT_TRUE(rig.conn);

  // The connection's first posture report comes on its own; after it the link is quiet.
  ASSERT_TRUE(rig.conn->nextRawOfType("posture_report", 5s));
  // Frames and closes for ids that name no stream change nothing.
  rig.data(999, "nobody", protocol::FrameStreamData);
  rig.data(998, "nobody", protocol::FrameDatagram);
  rig.close(997);
  EXPECT_FALSE(rig.conn->next(200ms)) << "the agent answered a stray message";

  rig.open(50, "t");
  auto healthy = acceptOne(l);
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(rig.ack());
  rig.open(51, "t");
  auto stalled = acceptOne(l);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(rig.ack());

  // 16 MiB without credit into a reader that takes nothing: more than the
  // socket buffers and the stream's own queue hold, so that queue overflows
  // and ends that stream only.
  const std::string chunk(64 * 1024, 'q');
  for (int i = 0; i < 256; ++i) rig.data(51, chunk);
  ASSERT_TRUE(rig.closedFor(51, 10s));
  EXPECT_TRUE(rig.agent->awaitLog("akis yazma kuyrugu basarisiz, akis kapatiliyor"));
  rig.data(50, "still fine");
  EXPECT_EQ(readFor(healthy.fd, 10, 5s).data, "still fine");

  // Data after a close reaches nobody and draws no answer.
  rig.close(50);
  EXPECT_TRUE(readFor(healthy.fd, 1, 5s).eof);
  EXPECT_TRUE(rig.closedFor(50));  // the reader's own end, once the connection closed
  rig.data(50, "too late");
  EXPECT_FALSE(rig.closed(200ms));
  EXPECT_FALSE(rig.conn->nextFrame(10ms));

  // A tunnel whose target changes loses its streams; the others keep theirs.
  rig.open(52, "t");
  auto moved = acceptOne(l);
  rig.open(53, "other");
  auto kept = acceptOne(l);
  ASSERT_TRUE(moved && kept);
  ASSERT_TRUE(rig.ack());
  ASSERT_TRUE(rig.ack());
  ASSERT_TRUE(rig.conn->sendConfigUpdate({tunnel("t", "127.0.0.1:1"), tunnel("other", target)}));
  EXPECT_TRUE(rig.closedFor(52));
  EXPECT_TRUE(readFor(moved.fd, 1, 5s).eof);
  rig.data(53, "kept");
  EXPECT_EQ(readFor(kept.fd, 4, 5s).data, "kept");
}

TEST(StreamTunnel, AFloodOfOpensIsBoundedAndEveryStreamIsFreedAgain) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 12000) GTEST_SKIP() << "too few file descriptors for the flood: " << lim.rlim_cur;
  Holder holder;
  Rig rig({tunnel("t", holder.hostPort())});
  ASSERT_TRUE(rig.conn);
  constexpr std::uint64_t opens = 5000;
  constexpr std::uint64_t bound = 4096;
  for (std::uint64_t id = 1; id <= opens; ++id) rig.open(id, "t", "tcp", {"credit", "half_close"});
  std::size_t ok = 0;
  std::size_t refused = 0;
  for (std::uint64_t i = 0; i < opens; ++i) {
    auto ack = rig.ack(20s);
    ASSERT_TRUE(ack) << "after " << i << " answers";
    if (ack->Code.empty()) {
      ++ok;
    } else {
      ++refused;
      EXPECT_EQ(ack->Code, "local_unreachable");
      EXPECT_TRUE(ack->Message.starts_with("yerel hedefe baglanilamadi: ")) << ack->Message;
    }
  }
  EXPECT_EQ(ok, bound);
  EXPECT_EQ(refused, opens - bound);
  for (std::uint64_t id = 1; id <= opens; ++id) rig.close(id);
  auto deadline = Clock::now() + 20s;
  while (holder.ended() < static_cast<int>(bound) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(holder.ended(), static_cast<int>(bound));
  // Every slot came back: a new stream opens.
  rig.open(opens + 1, "t");
  std::optional<protocol::StreamAck> last;
  while (auto a = rig.ack(5s)) {
    if (a->ReqID == opens + 1) {
      last = a;
      break;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Code.empty()) << last->Message;
  EXPECT_EQ(rig.agent->agent().LastStatus().State, StateConnected);
}

}  // namespace
}  // namespace agent::testing
