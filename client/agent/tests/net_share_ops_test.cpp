// The agent's share, access and path operations as the desktop calls them:
// without a network node each fails with ErrNetUnavailable (also once a node
// is recorded, until the node brings its operations), and closing a listener
// needs no node.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "net/net_runtime.hpp"
#include "net/share_ops.hpp"
#include "net_test_node.hpp"
#include "protocol/net_share.hpp"

namespace agent::net {
namespace {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr ep, T v) {
    if (!ep) out.emplace(std::move(v));
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

void expectUnavailable(const base::Error& err, const char* op) {
  EXPECT_TRUE(err.is(ErrNetUnavailable)) << op << ": " << err.text();
  EXPECT_EQ(err.text(), "bu istemcide Quarno Net etkin degil") << op;
}

TEST(AgentShareOps, EveryOperationThatNeedsTheNodeFailsAsUnavailable) {
  Options o;
  o.ServerAddr = "127.0.0.1:1";
  Agent a(std::move(o));
  const auto ctx = base::Context::background();
  const localctl::ShareSpec spec{.Name = "db", .Port = 5432, .Proto = "tcp", .To = {{"device", "nas"}}};
  expectUnavailable(run(a.ShareCreate(ctx, spec)).error(), "ShareCreate");
  // Even input the node would refuse: get() comes first.
  const localctl::ShareSpec badPort{.Name = "", .Port = 0, .Proto = "", .To = {}};
  expectUnavailable(run(a.ShareCreate(ctx, badPort)).error(), "ShareCreate port 0");
  expectUnavailable(run(a.ShareDelete(ctx, " ")).error(), "ShareDelete");
  expectUnavailable(run(a.ShareList()).error(), "ShareList");
  expectUnavailable(run(a.AccessOpen(ctx, "db", "localhost:1")).error(), "AccessOpen");
  expectUnavailable(run(a.NetWaitReady(ctx)).error(), "NetWaitReady");
  expectUnavailable(a.NetSharesIn().error(), "NetSharesIn");
  expectUnavailable(a.NetPaths().error(), "NetPaths");

  auto closed = run(a.AccessClose("127.0.0.1:5432"));
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().is(ErrNetUnavailable));
  EXPECT_EQ(closed.error().text(), "bu adreste IPC ile acilmis erisim dinleyicisi yok: 127.0.0.1:5432");
}

TEST(AgentShareOps, ARecordedNodeWithoutOperationsKeepsTheNetworkUnavailable) {
  boost::asio::io_context io(1);
  netRuntime rt;
  rt.set(base::Context::background(), nettest::recordedNode(io));
  ASSERT_TRUE(rt.get());
  expectUnavailable(shareList(rt).error(), "shareList");
  expectUnavailable(netSharesIn(rt).error(), "netSharesIn");
  EXPECT_EQ(accessClose(rt, "[::1]:80").error().text(), "bu adreste IPC ile acilmis erisim dinleyicisi yok: [::1]:80");
}

}  // namespace
}  // namespace agent::net
