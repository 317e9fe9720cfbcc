// Real gRPC peers (python3-grpcio, generic handlers) through the stand-in and
// an agent: the visitor's client must see every outcome as it sees it when it
// calls the server directly, the Trailers-Only answers among them (a status
// that arrives in the one HEADERS frame that ends the stream).
#include <gtest/gtest.h>

#include <string>

#include "core_itest_util.hpp"
#include "fixtures/grpc_peers.hpp"

namespace agent::testing {
namespace {

const fixtures::GrpcOutcome* find(const std::vector<std::pair<std::string, fixtures::GrpcOutcome>>& all,
                                  std::string_view name) {
  for (const auto& [n, o] : all)
    if (n == name) return &o;
  return nullptr;
}

TEST(GrpcTunnel, StatusesMessagesAndTrailingMetadataOfARealServerArriveUnchanged) {
  if (auto why = fixtures::GrpcServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto server = fixtures::GrpcServer::start();
  ASSERT_TRUE(server) << server.error().text();
  service::Options so;
  so.handshake.ack.Tunnels = {{"grpc", {"grpc.localhost"}, server->url()}};
  auto rig = connectAgent(pinnedOptions(), std::move(so));
  ASSERT_TRUE(rig.conn);

  auto direct = fixtures::grpcOutcomes("127.0.0.1:" + std::to_string(server->port()));
  ASSERT_TRUE(direct) << direct.error().text();
  auto tunnelled = fixtures::grpcOutcomes(rig.srv->publicAddress("grpc"));
  ASSERT_TRUE(tunnelled) << tunnelled.error().text();

  struct Case {
    const char* name;
    const char* code;
    const char* details;  // null: whatever the direct call got
  };
  for (const Case c : {Case{"unary", "OK", ""}, Case{"stream", "OK", ""}, Case{"missing", "UNIMPLEMENTED", nullptr},
                       Case{"deadline", "DEADLINE_EXCEEDED", nullptr},
                       Case{"invalid", "INVALID_ARGUMENT", "bad value: 100% \u00fcn\u00efcode\u2713"}}) {
    SCOPED_TRACE(c.name);
    const auto* d = find(*direct, c.name);
    const auto* t = find(*tunnelled, c.name);
    ASSERT_TRUE(d && t);
    EXPECT_EQ(d->code, c.code);  // the peers themselves behave as the case says
    EXPECT_EQ(t->code, c.code);
    EXPECT_EQ(t->details, c.details ? std::string(c.details) : d->details);
    EXPECT_TRUE(t->intact);
  }
  const auto* unary = find(*tunnelled, "unary");
  EXPECT_EQ(unary->bytes, 200 * 1024);
  ASSERT_TRUE(unary->trailers.contains("echo-trailer"));
  EXPECT_EQ(unary->trailers.at("echo-trailer"), "kept");
  EXPECT_EQ(find(*tunnelled, "stream")->messages, 2000);
}

}  // namespace
}  // namespace agent::testing
