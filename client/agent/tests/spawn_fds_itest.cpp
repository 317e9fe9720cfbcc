// A program started by a running agent inherits none of its descriptors:
// with the link up and a TCP and a UDP tunnel open, each of the agent's
// sockets is close-on-exec, and a child started through the spawn helper
// holds nothing above 2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>

#include "core_itest_util.hpp"
#include "process/run.hpp"
#include "protocol/envelope.hpp"
#include "protocol/tunnels.hpp"

namespace agent::testing {
namespace {

// A loopback socket of the test's own, bound to a free port.
struct OwnSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit OwnSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~OwnSocket() { ::close(fd); }
};

std::uint16_t portOf(const std::string& hostPort) {
  return static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

// Every socket of this process whose peer is at one of `peerPorts`: the
// agent's side of a connection it dialled. By peer port, then close-on-exec.
std::map<std::uint16_t, std::vector<bool>> dialledSockets(const std::vector<std::uint16_t>& peerPorts) {
  std::map<std::uint16_t, std::vector<bool>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    const auto port = ntohs(peer.sin_port);
    if (std::find(peerPorts.begin(), peerPorts.end(), port) == peerPorts.end()) continue;
    found[port].push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

void openStream(service::Connection& conn, std::uint64_t id, std::string tunnel, std::string proto) {
  protocol::StreamOpen o;
  o.Type = std::string(protocol::TypeStreamOpen);
  o.ReqID = id;
  o.TunnelID = std::move(tunnel);
  o.Proto = std::move(proto);
  auto text = protocol::Marshal(o, protocol::TypeStreamOpen);
  ASSERT_TRUE(text);
  ASSERT_TRUE(conn.sendText(*text));
  auto ack = awaitRecord<protocol::StreamAck>(conn, protocol::TypeStreamAck);
  ASSERT_TRUE(ack) << "no stream_ack for " << o.TunnelID;
  EXPECT_EQ(ack->ReqID, id);
  EXPECT_EQ(ack->Code, "") << ack->Message;
}

TEST(SpawnFromAgent, AChildHoldsNoDescriptorOfTheLinkOrItsTunnels) {
  OwnSocket tcpTarget(SOCK_STREAM);
  OwnSocket udpTarget(SOCK_DGRAM);
  ASSERT_NE(tcpTarget.port, 0);
  ASSERT_NE(udpTarget.port, 0);
  service::Options so;
  so.handshake.ack.Tunnels = {
      {"t", {"t.localhost"}, "127.0.0.1:" + std::to_string(tcpTarget.port)},
      {"u", {"u.localhost"}, "udp://127.0.0.1:" + std::to_string(udpTarget.port)},
  };
  auto l = connectAgent(pinnedOptions(), std::move(so));
  ASSERT_TRUE(l.conn);
  openStream(*l.conn, 1, "t", "tcp");
  openStream(*l.conn, 2, "u", "udp");
  pollfd p{tcpTarget.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int accepted = ::accept4(tcpTarget.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  const auto linkPort = portOf(l.srv->hostPort());
  const auto sockets = dialledSockets({linkPort, tcpTarget.port, udpTarget.port});
  for (const auto& [name, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {"link", linkPort}, {"tcp tunnel", tcpTarget.port}, {"udp tunnel", udpTarget.port}}) {
    SCOPED_TRACE(name);
    auto it = sockets.find(port);
    ASSERT_NE(it, sockets.end()) << "no socket of the agent found";
    for (const bool closeOnExec : it->second) EXPECT_TRUE(closeOnExec);
  }

  // The shell's descriptors, listed by its child while it waits.
  boost::asio::io_context io;
  auto run = boost::asio::co_spawn(
      io, process::run({}, process::Command{"/bin/sh", {"-c", "ls /proc/$$/fd"}, {"PATH=/usr/bin:/bin"}}),
      boost::asio::use_future);
  io.run();
  auto listed = run.get();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->out.bytes, "0\n1\n2\n");
  EXPECT_EQ(listed->err.bytes, "");
  ::close(accepted);
}

}  // namespace
}  // namespace agent::testing
