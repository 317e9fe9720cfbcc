// The direct socket against a real STUN server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "direct_conn.hpp"
#include "fixtures/stun_server.hpp"
#include "run_await.hpp"
#include "stun_responder.hpp"

namespace {

TEST(DirectStunCoturn, SeesTheSocketsOwnAddress) {
  if (auto why = fixtures::StunServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto server = fixtures::StunServer::start("127.0.0.1");
  ASSERT_TRUE(server) << server.error().text();
  auto dc = wgnet::testing::openStarted();
  ASSERT_TRUE(dc);

  const wireguard::AddrPort at{*wireguard::IpAddr::parse(server->ip()), server->port()};
  auto query = dc->stunQuery(base::Context(), at);
  const auto got = wgnet::testing::runAwait(std::move(query));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->addr.toString(), "127.0.0.1");
  EXPECT_EQ(got->port, dc->localPort());

  std::vector<std::string> servers = {server->hostPort()};
  auto gathering = dc->gather(base::Context(), servers);
  const auto gathered = wgnet::testing::runAwait(std::move(gathering));
  const auto self = "127.0.0.1:" + std::to_string(dc->localPort());
  EXPECT_EQ(std::count(gathered.endpoints.begin(), gathered.endpoints.end(), self), 1);
  EXPECT_FALSE(gathered.symmetric);
}

}  // namespace
