// The desktop waits for its own agent's node from a thread of its own, as the
// re-application of wanted shares does after a reconnect: the wait holds while
// the node has no map and ends when the map arrives.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/agent.hpp"
#include "agent/net_testing.hpp"
#include "fixtures/temp_dir.hpp"
#include "net/embedded_net.hpp"
#include "net/net_await.hpp"
#include "service/service.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(EmbeddedNetWait, NetWaitReadyOnAnotherThreadEndsWhenTheMapArrives) {
  service::Options so;
  so.net = service::NetScript{.holdFirstMap = true};
  auto srv = service::Server::start(std::move(so));
  ASSERT_TRUE(srv) << srv.error().text();
  auto dir = fixtures::TempDir::create("net-await");
  ASSERT_TRUE(dir);

  agent::Options o;
  o.ServerAddr = (*srv)->hostPort();
  o.ServerPinned = true;
  o.Insecure = true;
  o.Token = "test-token";
  o.NetKeyPath = (*dir / "wg.key").string();
  auto ag = std::make_shared<agent::Agent>(std::move(o));
  auto [runCtx, stopRun] = base::withCancel(base::Context::background());
  std::thread runner([&, ctx = runCtx] { (void)ag->Run(ctx); });

  auto conn = (*srv)->awaitConnection(std::chrono::milliseconds(10000));
  ASSERT_TRUE(conn) << conn.error().text();
  // Registered and started: the node has its stack, and no map yet.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!agent::NetStackForTesting(*ag) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(agent::NetStackForTesting(*ag));

  embeddedNet net(ag);
  auto [waitCtx, cancelWait] = base::withTimeout(base::Context::background(), 20s);
  auto waited = std::async(std::launch::async, [&net, ctx = waitCtx] { return awaitResult(net.NetWaitReady(ctx)); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "ready without a map";

  protocol::NetMap map;
  map.Epoch = 1;
  map.Full = true;
  map.Self = protocol::NetPeer{.NodeID = "node-1", .IP = "100.64.0.1", .Name = "me"};
  ASSERT_TRUE((*srv)->sendNetMap(*conn, map));
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  auto r = waited.get();
  EXPECT_TRUE(r) << r.error().text();

  cancelWait();
  stopRun();
  runner.join();
}

}  // namespace
}  // namespace desktop
