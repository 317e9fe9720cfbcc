// The node over the real stack and device: one stack per process, a closed
// node gives its stack back before Close returns, and connections dialed
// through the node end with their share.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "netstack/stack.hpp"
#include "node_fakes.hpp"
#include "wgnet/node.hpp"

namespace wgnet {
namespace {

std::string registered(std::string ip) {
  return *base::json::encode(
      protocol::NetRegistered{.Type = "net_registered", .NodeID = "n", .IP = std::move(ip), .Name = "me", .MTU = 1400});
}

class NodeStackTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node> newNode() {
    return NewNode(io.get_executor(), base::Logger::discard(), std::make_shared<testing::recordingTransport>(), "me",
                   *GenerateKey());
  }
  boost::asio::io_context io;
};

TEST_F(NodeStackTest, ASecondLiveStackFailsTheNodeWithTheStacksRefusal) {
  auto first = newNode();
  first->HandleControl(base::Context(), "net_registered", registered("100.64.0.2"));
  ASSERT_FALSE(first->Failed().first.done()) << first->Failed().second()->text();

  auto second = newNode();
  second->HandleControl(base::Context(), "net_registered", registered("100.64.0.3"));
  auto [failed, first_failure] = second->Failed();
  ASSERT_TRUE(failed.done());
  EXPECT_EQ(first_failure()->text(), "netstack: bu surecte zaten acik bir yigin var");
  second->Close();
  first->Close();
}

TEST_F(NodeStackTest, CloseFreesTheStackForTheNextNode) {
  for (const char* ip : {"100.64.0.2", "100.64.0.4"}) {
    SCOPED_TRACE(ip);
    auto n = newNode();
    n->HandleControl(base::Context(), "net_registered", registered(ip));
    ASSERT_FALSE(n->Failed().first.done()) << n->Failed().second()->text();
    EXPECT_EQ(n->State().Self.IP, ip);
    n->Close();
  }
  auto created = netstack::Create(boost::asio::ip::make_address_v4("100.64.0.9"), 1400);
  ASSERT_TRUE(created) << created.error().text();
  created->stack->Close();
}

TEST_F(NodeStackTest, DialedConnectionsCloseOnceTheirShareLeavesTheMap) {
  auto n = newNode();
  std::optional<base::Result<void>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const base::Context ctx;
        auto early = co_await n->DialContext(ctx, "udp", "100.64.0.9:53");
        if (early || early.error().text() != "wg dugumu hazir degil") {
          result = base::fail("dial before start: " + (early ? std::string("ok") : early.error().text()));
          co_return;
        }
        n->HandleControl(ctx, "net_registered", registered("100.64.0.2"));
        protocol::NetMap map{.Type = "net_map", .Epoch = 1, .Full = true};
        map.Self = protocol::NetPeer{.NodeID = "n", .IP = "100.64.0.2", .Name = "me"};
        map.SharesIn = {
            protocol::NetShareIn{
                .ID = "s1", .Name = "dns", .OwnerName = "nas", .OwnerIP = "100.64.0.9", .Port = 53, .Proto = "udp"},
            protocol::NetShareIn{
                .ID = "s2", .Name = "ntp", .OwnerName = "nas", .OwnerIP = "100.64.0.9", .Port = 123, .Proto = "udp"},
        };
        n->HandleControl(ctx, "net_map", *base::json::encode(map));
        auto dns = co_await n->DialShare(ctx, "dns");
        auto ntp = co_await n->DialShare(ctx, "ntp:123");
        if (!dns || !ntp) {
          result = base::fail("dial: " + (dns ? ntp.error() : dns.error()).text());
          co_return;
        }
        protocol::NetMap delta{.Type = "net_map", .Epoch = 2, .Self = map.Self, .RemovedSharesIn = {"s1"}};
        n->HandleControl(ctx, "net_map", *base::json::encode(delta));
        // The closes run as a task of their own: let it run.
        for (int i = 0; i < 50; ++i)
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        const std::byte ping[1] = {std::byte{1}};
        auto cut = co_await (*dns)->Write(ping);
        auto kept = co_await (*ntp)->Write(ping);
        if (cut || !cut.error().is(netstack::errClosed())) {
          result = base::fail("the dropped share's connection is still open");
        } else if (!kept) {
          result = base::fail("the kept share's connection: " + kept.error().text());
        } else {
          result = base::Result<void>();
        }
        (void)co_await (*ntp)->Close();
      },
      boost::asio::detached);
  while (!result) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(*result) << result->error().text();
  n->Close();
}

}  // namespace
}  // namespace wgnet
