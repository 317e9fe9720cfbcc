// The packet filter against real peers: our WireGuard device runs on the
// filter over a kernel TUN in the test's own namespace, and wireguard-go
// answers from a namespace joined by a veth. The kernel is both the local
// program and the judge of our packets: it must accept the DNS answers we
// build (over UDP, and over its own TCP against the stateless responder)
// and the peer's packets the filter lets through.
//
//   this namespace: TUN 100.64.0.2/24 -> Filter -> our device -> udp bind on the veth
//   the peer's:     wireguard-go, wg0 100.64.0.250/24
//   resolver:       100.64.0.1, answered inside the filter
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
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "eventually.hpp"
#include "filter.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/curl.hpp"
#include "fixtures/local_peer.hpp"
#include "fixtures/nginx.hpp"
#include "fixtures/temp_dir.hpp"
#include "netmap/dns_zone.hpp"
#include "netstack_fixture/namespace.hpp"
#include "tun/linux_tun.hpp"
#include "wgnet/node.hpp"
#include "wgnet_testkit/go_namespace_peer.hpp"
#include "wgnet_testkit/recording_transport.hpp"
#include "wireguard/device.hpp"
#include "wireguard/udp_bind.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wgnet::testing::eventually;
using wgtest::GoNamespacePeer;

// Entered before any thread of the process starts.
const std::string kNoNamespace = netstack::fixture::enterNetNamespace();

constexpr const char* kSelf = "100.64.0.2";
constexpr const char* kResolver = "100.64.0.1";  // the pool's network address + 1
constexpr int kMTU = 1380;
// Generous for a loaded CI machine; every wait ends once its condition holds.
constexpr auto kSettle = 15s;

const std::string kZone(netmap::kDNSZone);

std::string peerName() { return "peer." + kZone; }

// Why the test cannot run here, or empty.
std::string unavailable() {
  if (!kNoNamespace.empty()) return kNoNamespace;
  if (auto why = GoNamespacePeer::unavailable(); !why.empty()) return why;
  for (const char* tool : {"curl", "dig", "ping", "socat"})
    if (fixtures::findProgram(tool).empty()) return std::string(tool) + " is not installed";
  return {};
}

// A TCP listener on every address of this namespace.
class listener {
 public:
  listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    socklen_t len = sizeof at;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
  }
  ~listener() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  bool accept(std::chrono::milliseconds wait = kSettle) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  bool send(std::string_view text) {
    return ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The bytes received until `want` was seen, the stream ended or `wait` passed.
  std::string receiveUntil(std::string_view want, std::chrono::milliseconds wait = kSettle) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got_.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{.fd = conn_, .events = POLLIN, .revents = 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[512];
      const auto n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fd_;
  int conn_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::string got_;
};

class FilterOnTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto peer = GoNamespacePeer::create();
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);

    auto made = tun::createTUN("qnflt%d", kMTU);
    ASSERT_TRUE(made) << made.error().text();
    std::shared_ptr<tun::Device> tunDev = std::move(*made);
    auto name = tunDev->Name();
    ASSERT_TRUE(name) << name.error().text();
    ASSERT_TRUE(fixtures::runIp("addr add " + std::string(kSelf) + "/24 dev " + *name));
    // No IPv6 on the TUN: router solicitations would count as outbound drops.
    std::ofstream("/proc/sys/net/ipv6/conf/" + *name + "/disable_ipv6") << "1\n";
    ASSERT_TRUE(fixtures::runIp("link set " + *name + " up"));

    filter_ =
        NewFilter(tunDev, asio::ip::make_address_v4(kSelf), asio::ip::make_address_v4(kResolver), netmap::kDNSZone);
    peerIP_ = peer_->tunnelIP();
    filter_->SetPeers({asio::ip::make_address_v4(peerIP_)});
    filter_->SetDNSNames(
        {{peerName(), asio::ip::make_address_v4(peerIP_)}, {"me." + kZone, asio::ip::make_address_v4(kSelf)}});

    auto bind = std::make_shared<wireguard::udpBind>(peer_->callerAddress(), 0);
    wg_ = std::make_unique<wireguard::Device>(filter_, bind, base::Logger::discard());
    const auto ours = wgtest::newKeyPair();
    ASSERT_TRUE(wg_->IpcSet("private_key=" + ours.privateHex + "\n"));
    ASSERT_TRUE(wg_->Up());
    ASSERT_TRUE(wg_->IpcSet("public_key=" + peer_->keys().publicHex + "\nallowed_ip=" + peerIP_ +
                            "/32\nendpoint=" + peer_->endpoint() + "\n"));
    ASSERT_TRUE(peer_->addPeer(ours.publicB64, std::string(kSelf) + "/32",
                               peer_->callerAddress() + ":" + std::to_string(bind->Port())));
  }
  void TearDown() override {
    if (wg_) wg_->Close();
    peerServer_.reset();
    peer_.reset();
  }

  // The peer's HTTP server on its tunnel address, serving `dir`.
  void servePeer(const fixtures::TempDir& dir) {
    auto server = peer_->spawn(fixtures::systemPython().string() + " -m http.server 8080 --bind " + peerIP_ +
                               " --directory " + dir.path().string() + " 2>/dev/null");
    ASSERT_TRUE(server) << server.error().text();
    peerServer_.emplace(std::move(*server));
    const auto listening = [&] { return peer_->run("curl -s -o /dev/null http://" + peerIP_ + ":8080/").exit == 0; };
    ASSERT_TRUE(eventually(listening, kSettle)) << "the peer's server never listened";
  }
  // The peer fetching `path` of our port: curl's exit and the HTTP code it saw.
  std::pair<int, std::string> peerFetch(std::uint16_t port, const std::string& path) {
    auto got = peer_->run("curl -s -o /dev/null --connect-timeout 3 --max-time 10 -w '%{http_code}' http://" +
                          std::string(kSelf) + ":" + std::to_string(port) + path);
    return {got.exit, got.output};
  }
  // Whether the peer's TCP handshake with our port completes within 3 s.
  bool peerConnects(std::uint16_t port) {
    return peer_
               ->run("socat -u /dev/null TCP:" + std::string(kSelf) + ":" + std::to_string(port) + ",connect-timeout=3")
               .exit == 0;
  }
  int ping(const std::string& to, int count = 3) {
    return fixtures::runShell("ping -n -c " + std::to_string(count) + " -i 0.3 -W 3 " + to).exit;
  }
  int peerPing(int count = 3) {
    return peer_->run("ping -n -c " + std::to_string(count) + " -i 0.3 -W 3 " + std::string(kSelf)).exit;
  }
  static protocol::NetACLRule rule(std::string id, std::vector<std::string> src, std::string proto,
                                   std::string ports = {}) {
    return {.ID = std::move(id), .Src = std::move(src), .Proto = std::move(proto), .Ports = std::move(ports)};
  }

  std::unique_ptr<GoNamespacePeer> peer_;
  std::string peerIP_;
  std::shared_ptr<Filter> filter_;
  std::unique_ptr<wireguard::Device> wg_;
  std::optional<fixtures::ChildProcess> peerServer_;
};

TEST_F(FilterOnTun, OurPingAndCurlReachThePeerWithoutAnyRuleAndStrangersAreDropped) {
  auto dir = fixtures::TempDir::create("quarno-filter-web");
  ASSERT_TRUE(dir) << dir.error().text();
  std::string page(256 * 1024, '\0');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  std::ofstream(dir->path() / "page") << page;

  EXPECT_EQ(ping(peerIP_), 0) << "our echo requests open a flow and the replies pass as its answers";
  servePeer(*dir);
  const auto got = fixtures::runCurl({"-sS", "--max-time", "20", "http://" + peerIP_ + ":8080/page"});
  EXPECT_EQ(got.exit, 0) << got.head;
  EXPECT_TRUE(got.body == page) << "got " << got.body.size() << " bytes";
  const auto before = filter_->Stats();
  EXPECT_GE(before.Conntrack, 2u) << "the ping's and the connection's flows";

  // Another address of the pool is no peer: nothing leaves for it.
  EXPECT_NE(ping("100.64.0.77", 2), 0);
  EXPECT_GE(filter_->Stats().DroppedOut, before.DroppedOut + 2);
  EXPECT_EQ(filter_->Stats().DroppedIn, 0u);
}

// The error of a UDP datagram sent to a port where nothing listens: 0 when
// nothing came back within the wait.
int udpError(const std::string& to, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, to.c_str(), &at.sin_addr);
  int err = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::send(fd, "x", 1, 0) == 1) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char b;
    err = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, 0) < 0 ? errno : 0;
  }
  ::close(fd);
  return err;
}

// An ICMP counter of this process's namespace, or of the peer's, from /proc/net/snmp.
long icmpCounter(const std::string& snmp, const std::string& name) {
  std::istringstream lines(snmp);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Icmp: ")) continue;
    std::istringstream words(line.substr(6));
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (names.empty()) {
      names = std::move(row);
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == name) return std::stol(row[i]);
  }
  return -1;
}

TEST_F(FilterOnTun, ThePeersPortUnreachableAnswersOurDatagramAndFragmentsOnlyLeave) {
  EXPECT_EQ(udpError(peerIP_, 9), ECONNREFUSED) << "the peer's ICMP error quotes our datagram to it, so it passes";

  // Our echo requests leave in fragments and the peer answers them, but its
  // answers come back in fragments too, and no fragment enters.
  const auto echoes = [&] { return icmpCounter(peer_->run("cat /proc/net/snmp").output, "InEchos"); };
  const long before = echoes();
  ASSERT_GE(before, 0);
  const auto droppedIn = filter_->Stats().DroppedIn;
  EXPECT_NE(fixtures::runShell("ping -n -M dont -s 2000 -c 2 -i 0.3 -W 2 " + peerIP_).exit, 0);
  EXPECT_GE(echoes(), before + 2);
  EXPECT_GE(filter_->Stats().DroppedIn, droppedIn + 4) << "two fragments of each answer";
}

TEST_F(FilterOnTun, ThePeersNewConnectionsToOurServerFollowTheRules) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto nginx = fixtures::Nginx::start({.files = {{"page", 4096}}, .allAddresses = true});
  ASSERT_TRUE(nginx) << nginx.error().text();
  const auto port = nginx->httpPort();
  const std::string here = std::to_string(port);

  // No rule: the SYNs are dropped.
  EXPECT_FALSE(peerConnects(port));
  // Rules that do not cover the connection: another port, UDP, another source.
  filter_->SetRules({rule("other", {peerIP_}, "tcp", std::to_string(port == 65535 ? 1 : port + 1)),
                     rule("udp", {peerIP_}, "udp", here), rule("far", {"100.64.1.0/24"}, "tcp", here)});
  EXPECT_FALSE(peerConnects(port));
  const auto denied = filter_->Stats().DroppedIn;
  EXPECT_GT(denied, 0u);

  // A prefix written with host bits, and a range around the port.
  filter_->SetRules({rule("web", {"100.64.0.99/24"}, "TCP", " " + std::to_string(port - 1) + " - " + here + " ")});
  EXPECT_EQ(peerFetch(port, "/files/page"), std::make_pair(0, std::string("200")));
  filter_->SetRules({});
  EXPECT_FALSE(peerConnects(port)) << "a new connection meets the new rules";
  EXPECT_GT(filter_->Stats().DroppedIn, denied);
}

TEST_F(FilterOnTun, AConnectionThePeerOpenedSurvivesTheRuleThatAllowedItGoing) {
  listener ours;
  ASSERT_TRUE(ours.ok());
  filter_->SetRules({rule("talk", {peerIP_}, "tcp", std::to_string(ours.port()))});
  auto dir = fixtures::TempDir::create("quarno-filter-talk");
  ASSERT_TRUE(dir) << dir.error().text();
  const auto script = dir->path() / "talk.sh";
  std::ofstream(script) << "echo one\nread x\necho two-$x\nread y\n";
  auto talk = peer_->spawn("socat TCP:" + std::string(kSelf) + ":" + std::to_string(ours.port()) + " EXEC:'sh " +
                           script.string() + "'");
  ASSERT_TRUE(talk) << talk.error().text();
  ASSERT_TRUE(ours.accept()) << "the allowed connection never came";
  ASSERT_NE(ours.receiveUntil("one\n").find("one\n"), std::string::npos);

  // Every new inbound flow is refused from now on; ours was answered, so it is tracked.
  filter_->SetRules({});
  filter_->SetDenyInbound(true);
  ASSERT_TRUE(ours.send("go\n"));
  EXPECT_NE(ours.receiveUntil("two-go\n").find("two-go\n"), std::string::npos)
      << "the peer's later segments pass as answers to our flow";
  EXPECT_FALSE(peerConnects(ours.port())) << "a second connection is new and refused";
  ASSERT_TRUE(ours.send("bye\n"));
  EXPECT_TRUE(talk->wait(kSettle));
}

TEST_F(FilterOnTun, DenyInboundDropsThePeersPingButNotTheReplyToOurs) {
  filter_->SetRules({rule("all", {"100.64.0.0/24"}, "ANY")});
  EXPECT_EQ(peerPing(), 0) << "an \"any\" rule allows the peer's echo requests";
  filter_->SetDenyInbound(true);
  const auto before = filter_->Stats().DroppedIn;
  EXPECT_NE(peerPing(2), 0);
  EXPECT_GE(filter_->Stats().DroppedIn, before + 2);
  EXPECT_EQ(ping(peerIP_), 0) << "the echo replies answer our own flow";
}

// dig's view of one answer.
struct digAnswer {
  bool answered = false;
  std::string status;  // "NOERROR", "NXDOMAIN", ...
  std::string flags;   // "qr aa rd"
  std::string answer;  // the answer section's records, one a line, blanks collapsed
};

digAnswer dig(const std::string& args) {
  const auto run = fixtures::runShell("dig @" + std::string(kResolver) + " +time=3 +tries=2 +noedns " + args);
  digAnswer out;
  std::smatch m;
  static const std::regex status(R"(status: ([A-Z]+))"), flags(R"(;; flags: ([a-z ]*);)");
  if (!std::regex_search(run.output, m, status)) return out;
  out.answered = true;
  out.status = m[1];
  if (std::regex_search(run.output, m, flags)) out.flags = m[1];
  const auto section = run.output.find(";; ANSWER SECTION:\n");
  if (section != std::string::npos) {
    std::istringstream lines(run.output.substr(section + 19));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      std::istringstream words(line);
      std::string compact;
      for (std::string w; words >> w;) compact += (compact.empty() ? "" : " ") + w;
      out.answer += compact + "\n";
    }
  }
  return out;
}

TEST_F(FilterOnTun, TheResolverAnswersDigOverUDPAndOverTheKernelsTCP) {
  const std::string& zone = kZone;
  std::string shouted = peerName();
  for (std::size_t i = 0; i < shouted.size(); i += 2) shouted[i] = static_cast<char>(std::toupper(shouted[i]));
  struct Case {
    std::string args;
    std::string status;
    std::string flags;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {peerName() + " A", "NOERROR", "qr aa rd", peerName() + ". 30 IN A " + peerIP_ + "\n"},
      {shouted + " A", "NOERROR", "qr aa rd", shouted + ". 30 IN A " + peerIP_ + "\n"},
      {"+norecurse me." + zone + " ANY", "NOERROR", "qr aa", "me." + zone + ". 30 IN A " + kSelf + "\n"},
      {peerName() + " AAAA", "NOERROR", "qr aa rd", ""},
      {"nobody." + zone + " A", "NXDOMAIN", "qr aa rd", ""},
      {zone + " A", "NXDOMAIN", "qr aa rd", ""},
      {"example.com A", "REFUSED", "qr rd", ""},
      {"-c CH " + peerName() + " A", "NOTIMP", "qr aa rd", ""},
  };
  for (const char* transport : {"+notcp", "+tcp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(transport) + " " + c.args);
      const auto got = dig(std::string(transport) + " " + c.args);
      ASSERT_TRUE(got.answered) << "no answer";
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.flags, c.flags);
      EXPECT_EQ(got.answer, c.answer);
    }
  }
  // Only port 53 is answered; the packet is still the resolver's, never a peer's.
  EXPECT_FALSE(dig("+time=1 +tries=1 -p 5353 " + peerName()).answered);
  const auto stats = filter_->Stats();
  EXPECT_GE(stats.DNSServed, 2 * cases.size() + 1);
  EXPECT_EQ(stats.DroppedOut, 0u) << "packets to the resolver are served, never dropped";
}

TEST_F(FilterOnTun, AccessLogReportsReachTheServiceThroughTheNodesTransport) {
  if (auto why = fixtures::Nginx::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto nginx = fixtures::Nginx::start({.files = {{"page", 4096}}, .allAddresses = true});
  ASSERT_TRUE(nginx) << nginx.error().text();
  const auto port = nginx->httpPort();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto tr = std::make_shared<wgtest::recordingTransport>();
  auto node = NewNode(io.get_executor(), base::Logger::discard(), tr, "me", Key{});
  node->ALogInterval = 1s;
  filter_->SetAccessLog(true);
  filter_->SetRules({rule("web", {peerIP_}, "tcp", std::to_string(port))});
  auto [done, stop] = base::withCancel(base::Context());
  auto loop = node->alogLoop(filter_, done);
  auto ended = asio::co_spawn(io, std::move(loop), asio::use_future);

  // Two allowed connections and a denied ping of two echo requests; our own
  // ping's replies answer our flow and are never logged.
  EXPECT_EQ(peerFetch(port, "/files/page"), std::make_pair(0, std::string("200")));
  EXPECT_EQ(peerFetch(port, "/files/page"), std::make_pair(0, std::string("200")));
  EXPECT_NE(peerPing(2), 0);
  EXPECT_EQ(ping(peerIP_, 2), 0);

  // Summed over the windows the reports happened to fall into.
  std::map<std::string, protocol::NetAccessEntry> sums;
  std::size_t seen = 0;
  const auto collect = [&] {
    std::lock_guard lock(tr->mu);
    for (; seen < tr->controls.size(); ++seen) {
      const auto& [type, text] = tr->controls[seen];
      protocol::NetAccessLog report;
      EXPECT_EQ(type, "net_access_log");
      if (!base::json::decode(text, report)) {
        ADD_FAILURE() << "undecodable report " << text;
        continue;
      }
      EXPECT_EQ(report.WindowSec, 1);
      EXPECT_EQ(report.Truncated, 0);
      for (const auto& e : report.Entries) {
        auto& sum = sums[e.Proto + "/" + e.Decision];
        const auto flows = sum.Flows + e.Flows, packets = sum.Packets + e.Packets, bytes = sum.Bytes + e.Bytes;
        sum = e;
        sum.Flows = flows;
        sum.Packets = packets;
        sum.Bytes = bytes;
      }
    }
    return sums.contains("tcp/allow") && sums["tcp/allow"].Flows >= 2 && sums.contains("icmp/deny") &&
           sums["icmp/deny"].Packets >= 2;
  };
  EXPECT_TRUE(eventually(collect, kSettle)) << "reports: " << seen;
  stop();
  EXPECT_EQ(ended.wait_for(kSettle), std::future_status::ready) << "the loop ends on its done signal";
  node->Close();
  work.reset();
  runner.join();

  ASSERT_TRUE(sums.contains("tcp/allow"));
  const auto& web = sums["tcp/allow"];
  EXPECT_EQ(web.SrcIP, peerIP_);
  EXPECT_EQ(web.Port, port);
  EXPECT_EQ(web.Rule, "web");
  EXPECT_EQ(web.Flows, 2) << "one SYN each; the rest of each connection answers our SYN-ACK";
  EXPECT_EQ(web.Packets, 2);
  EXPECT_EQ(web.Bytes, 120) << "two SYNs with curl's options, 60 bytes each";
  ASSERT_TRUE(sums.contains("icmp/deny"));
  const auto& pings = sums["icmp/deny"];
  EXPECT_EQ(pings.Port, 0);
  EXPECT_EQ(pings.Rule, "");
  EXPECT_EQ(pings.Flows, pings.Packets) << "every echo request starts a flow";
  EXPECT_EQ(sums.size(), 2u) << "nothing else was decided by the rules";
}

}  // namespace
}  // namespace wgnet
