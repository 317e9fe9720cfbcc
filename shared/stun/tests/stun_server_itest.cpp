// A binding request from our own encoder to a real STUN server on loopback,
// and its answer through our parser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/scope.hpp"
#include "fixtures/stun_server.hpp"
#include "stun/stun.hpp"

namespace {

TEST(StunServer, MappedAddressIsTheSocketsOwn) {
  if (auto why = fixtures::StunServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto server = fixtures::StunServer::start("127.0.0.1");
  ASSERT_TRUE(server) << server.error().text();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto closeFd = base::defer([fd] { ::close(fd); });
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const stun::TxID id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto req = stun::BindingRequest(id);

  // Loopback loses nothing in practice; a few tries keep a loaded machine from failing the test.
  std::optional<stun::AddrPort> mapped;
  for (int attempt = 0; attempt < 5 && !mapped; ++attempt) {
    ASSERT_EQ(::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 600) != 1) continue;
    std::array<std::uint8_t, 2048> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    const base::ByteView answer(buf.data(), static_cast<std::size_t>(n));
    ASSERT_TRUE(stun::IsMessage(answer));
    mapped = stun::ParseBindingResponse(answer, id);
    ASSERT_TRUE(mapped) << "the server's answer did not parse";
  }
  ASSERT_TRUE(mapped) << "no answer from " << server->hostPort();
  EXPECT_TRUE(mapped->is4());
  EXPECT_EQ(std::memcmp(mapped->ip.data(), &self.sin_addr, 4), 0);
  EXPECT_EQ(mapped->port, ntohs(self.sin_port));
  EXPECT_TRUE(server->stop());
}

}  // namespace
