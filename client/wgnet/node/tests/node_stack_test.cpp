// The node over the real stack and device: one stack per process, and a
// closed node gives its stack back before Close returns.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace wgnet
