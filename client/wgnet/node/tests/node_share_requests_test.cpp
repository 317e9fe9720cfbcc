// Share requests of the node: the request as sent, the answer, a refusal, no
// answer, a cancelled wait, late and unknown answers, and deletion.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "base/json.hpp"
#include "node_fakes.hpp"
#include "wgnet/node.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class NodeShareRequests : public ::testing::Test {
 protected:
  NodeShareRequests() {
    node = detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{},
                               testing::recordingEngine(std::make_shared<testing::engineRecord>()));
  }
  ~NodeShareRequests() override {
    node->Close();
    io.poll();
  }

  // Starts CreateShare and runs until its request is on the wire; the request.
  protocol::NetShareCreate startCreate(base::Context ctx) {
    const auto before = sent();
    protocol::NetShareCreate ask;
    ask.Name = "db";
    ask.Port = 5432;
    ask.Proto = "tcp";
    ask.To.push_back(protocol::NetGrantee{.Type = "device", .ID = "nas"});
    ask.ExpiresSec = 60;
    ask.Ephemeral = true;
    asio::co_spawn(
        io, [this, ctx, ask]() -> asio::awaitable<void> { out = co_await node->CreateShare(ctx, ask); },
        asio::detached);
    while (sent() == before) io.run_one_for(20ms);
    std::lock_guard lock(tr->mu);
    protocol::NetShareCreate req;
    EXPECT_EQ(tr->controls.back().first, "net_share_create");
    EXPECT_TRUE(base::json::decode(tr->controls.back().second, req));
    return req;
  }
  void answer(std::string_view text) { node->HandleControl(base::Context(), "net_share_result", text); }
  base::Result<std::string> finish() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    if (!out) return base::fail("CreateShare did not end");
    return *out;
  }
  std::size_t sent() {
    std::lock_guard lock(tr->mu);
    return tr->controls.size();
  }

  asio::io_context io;
  std::shared_ptr<testing::recordingTransport> tr = std::make_shared<testing::recordingTransport>();
  std::shared_ptr<Node> node;
  std::optional<base::Result<std::string>> out;
};

TEST_F(NodeShareRequests, TheRequestCarriesAFreshIdAndTheAskedShare) {
  auto first = startCreate(base::Context());
  EXPECT_TRUE(std::regex_match(first.ReqID, std::regex("[0-9a-f]{12}"))) << first.ReqID;
  EXPECT_EQ(first.Type, "net_share_create");
  EXPECT_EQ(first.Name, "db");
  EXPECT_EQ(first.Port, 5432);
  EXPECT_EQ(first.Proto, "tcp");
  EXPECT_EQ(first.To, (std::vector<protocol::NetGrantee>{{.Type = "device", .ID = "nas"}}));
  EXPECT_EQ(first.ExpiresSec, 60);
  EXPECT_TRUE(first.Ephemeral);
  answer(R"({"type":"net_share_result","req_id":")" + first.ReqID + R"(","ok":true,"share_id":"s-1"})");
  auto got = finish();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "s-1");

  out.reset();
  auto second = startCreate(base::Context());
  EXPECT_NE(second.ReqID, first.ReqID);
  answer(R"({"type":"net_share_result","req_id":")" + second.ReqID + R"(","ok":true,"share_id":"s-2"})");
  EXPECT_EQ(*finish(), "s-2");
}

TEST_F(NodeShareRequests, ARefusalReadsMessageThenCode) {
  auto req = startCreate(base::Context());
  // Answers for other requests, and undecodable ones, change nothing.
  answer(R"({"type":"net_share_result","req_id":"000000000000","ok":true,"share_id":"x"})");
  answer("{not json");
  answer(R"({"type":"net_share_result","req_id":")" + req.ReqID +
         R"(","ok":false,"code":"forbidden","message":"bu cihaza paylasim izni yok"})");
  auto got = finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "bu cihaza paylasim izni yok (forbidden)");
  // A repeated answer finds nobody waiting.
  answer(R"({"type":"net_share_result","req_id":")" + req.ReqID + R"(","ok":true,"share_id":"late"})");
}

TEST_F(NodeShareRequests, NoAnswerEndsTheWaitAndALateAnswerFindsNobody) {
  node->ShareReplyLimit = 50ms;
  auto req = startCreate(base::Context());
  auto got = finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "sunucu paylasim yanitini vermedi");
  answer(R"({"type":"net_share_result","req_id":")" + req.ReqID + R"(","ok":true,"share_id":"late"})");
  io.poll();
}

TEST_F(NodeShareRequests, ACancelledWaitGivesTheContextsError) {
  auto [ctx, cancel] = base::withCancel(base::Context());
  startCreate(ctx);
  cancel();
  auto got = finish();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::errCanceled)) << got.error().text();
}

TEST_F(NodeShareRequests, AFailedSendIsTheError) {
  tr->failControl = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        protocol::NetShareCreate ask;
        ask.Port = 80;
        out = co_await node->CreateShare(base::Context(), ask);
      },
      asio::detached);
  auto got = finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "link down");
}

TEST_F(NodeShareRequests, DeletionSendsTheShareIdInItsRequestId) {
  std::optional<base::Result<void>> done;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { done = co_await node->DeleteShare(base::Context(), "7"); }, asio::detached);
  while (!done) io.run_one_for(20ms);
  ASSERT_TRUE(*done);
  std::lock_guard lock(tr->mu);
  EXPECT_EQ(tr->controls.back().first, "net_share_delete");
  EXPECT_EQ(tr->controls.back().second, R"({"type":"net_share_delete","req_id":"d-7","share_id":"7"})");
}

}  // namespace
}  // namespace wgnet
