// Node selection against several stand-in services: probes of an open
// choice, the move away from a node that fails, prev_node, and the status
// record's view of the nodes.
#include <gmock/gmock.h>

#include "core_itest_util.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;

Options nodeOptions() {
  Options o;
  o.timings = fastTimings();
  o.timings.NodeProbe = 500ms;
  o.timings.NodeProbeRound = 2s;
  o.Token = "test-token";
  return o;
}

protocol::NodeHint hintFor(std::string id, std::string addr) {
  return protocol::NodeHint{std::move(id), std::move(addr), "", 0, true};
}

// Every server answers as node `id` with the same hints.
void answerAs(service::Server& srv, std::string id, std::vector<protocol::NodeHint> nodes, std::string assigned = "") {
  service::HandshakeScript script;
  script.ack.NodeID = std::move(id);
  script.ack.Nodes = std::move(nodes);
  script.ack.AssignedNode = std::move(assigned);
  srv.setHandshake(script);
}

std::string prevNodeOf(service::Server& srv) {
  auto c = srv.awaitConnection(5000ms);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return "<none>";
  }
  auto hello = c->awaitHello(5000ms);
  if (!hello) {
    ADD_FAILURE() << hello.error().text();
    return "<none>";
  }
  return hello->PrevNode;
}

// Three live nodes and two that take the connection but never speak TLS:
// one round probes all five at once, the silent ones fail at the probe's
// limit, and the agent dials a measured node.
TEST(AgentNodes, AnOpenChoiceProbesEveryNodeAtOnceAndDialsAMeasuredOne) {
  auto ca = fixtures::TestCA::create();
  ASSERT_TRUE(ca);
  auto leaf = ca->issueServer();
  ASSERT_TRUE(leaf);
  auto dir = fixtures::TempDir::create("nodes");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fixtures::writeFile(*dir / "ca.crt", ca->certPem()));
  service::Options so;
  so.tlsCertPem = leaf->certPem;
  so.tlsKeyPem = leaf->keyPem;
  std::vector<std::unique_ptr<service::Server>> srvs;
  for (int i = 0; i < 5; ++i) {
    srvs.push_back(startServer(so));
    ASSERT_TRUE(srvs.back());
  }
  srvs[3]->forceBehaviour(service::UpgradeBehaviour::Silent, 1000);
  srvs[4]->forceBehaviour(service::UpgradeBehaviour::Silent, 1000);
  std::vector<protocol::NodeHint> hints;
  for (int i = 0; i < 5; ++i) {
    hints.push_back(hintFor("n" + std::to_string(i), "wss://localhost:" + std::to_string(srvs[i]->port()) + "/x"));
  }
  // Assigned to a node the list does not name: no node is preferred.
  for (int i = 0; i < 3; ++i) answerAs(*srvs[i], "n" + std::to_string(i), hints, "elsewhere");

  auto o = nodeOptions();
  // Probes long enough that two in a row (3 s) stand apart from two at
  // once (1.5 s) by more than a loaded machine's reconnect takes.
  o.timings.NodeProbe = 1500ms;
  o.timings.NodeProbeRound = 5s;
  o.ServerAddr = "localhost:" + std::to_string(srvs[0]->port());
  o.CACertPath = (*dir / "ca.crt").string();
  runningAgent a(std::move(o));
  ASSERT_TRUE(a.awaitState(StateConnected, 10s));
  auto first = srvs[0]->awaitConnection(5000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(srvs[3]->tcpConnectionCount(), 0) << "a single seed is dialled without probing";

  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(first->drop());
  ASSERT_TRUE(a.awaitState(StateReconnecting, 5s));
  ASSERT_TRUE(a.awaitState(StateConnected, 10s));
  const auto took = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(took, 1500ms) << "the pick waited for the probes";
  EXPECT_LT(took, 2900ms) << "the two silent nodes were probed at the same time";
  EXPECT_EQ(srvs[3]->tcpConnectionCount(), 1);
  EXPECT_EQ(srvs[4]->tcpConnectionCount(), 1);

  auto view = a.agent().NodeStatus();
  EXPECT_FALSE(view.pinned);
  ASSERT_EQ(view.nodes.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(view.nodes[i].RttMs, 0) << view.nodes[i].Address;
    EXPECT_THAT(view.nodes[i].ID, ::testing::AnyOf("n0", "n1", "n2"));
  }
  EXPECT_TRUE(view.nodes[0].Current) << "the fastest measured node was dialled";
  EXPECT_EQ(view.current, view.nodes[0].Address);
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(view.nodes[i].RttMs, 0);
    EXPECT_THAT(view.nodes[i].ID, ::testing::AnyOf("n3", "n4"));
  }
}

// Plain links: the hints name 127.0.0.1, like the seed.
struct twoNodes {
  twoNodes() {
    a = startServer();
    b = startServer();
    if (!a || !b) return;
    const std::vector<protocol::NodeHint> hints = {hintFor("na", a->hostPort()), hintFor("nb", b->hostPort())};
    answerAs(*a, "na", hints);
    answerAs(*b, "nb", hints);
  }
  // Options of an agent whose server address is node a.
  Options agentOptions() const {
    auto o = nodeOptions();
    o.ServerAddr = a->hostPort();
    o.Insecure = true;
    return o;
  }
  std::unique_ptr<service::Server> a, b;
};

TEST(AgentNodes, PrevNodeIsSentOnlyAfterAMoveAndTheStatusNamesTheNode) {
  twoNodes n;
  ASSERT_TRUE(n.a && n.b);
  runningAgent agent(n.agentOptions());
  ASSERT_TRUE(agent.awaitState(StateConnected));
  EXPECT_EQ(prevNodeOf(*n.a), "");
  EXPECT_EQ(agent.logLinesWith("dugum ipuclari sifresiz baglantidan geldi").size(), 1u);

  // Back to the same (assigned) node: nothing to say.
  auto conn = n.a->connection(1, 5000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->drop());
  ASSERT_TRUE(agent.awaitState(StateReconnecting));
  ASSERT_TRUE(agent.awaitState(StateConnected));
  EXPECT_EQ(prevNodeOf(*n.a), "");

  // The node refuses: its failure moves the agent, which names where it was.
  n.a->forceStatus(503, 1000);
  conn = n.a->connection(2, 5000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->drop());
  ASSERT_TRUE(agent.awaitState(StateReconnecting));
  ASSERT_TRUE(agent.awaitState(StateConnected));
  EXPECT_EQ(prevNodeOf(*n.b), "na");

  const auto st = agent.agent().StatusInfo();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Server, n.b->hostPort()) << "the node's address, not the configured one";
  EXPECT_FALSE(st.NodePinned);
  ASSERT_EQ(st.Nodes.size(), 2u);
  EXPECT_EQ(st.Nodes[0].Address, n.b->hostPort());
  EXPECT_TRUE(st.Nodes[0].Current);
  EXPECT_EQ(st.Nodes[1].ID, "na");
  EXPECT_FALSE(st.Nodes[1].Current);
}

// A frozen link is dropped by the keepalive. That is neither a failed dial
// nor a failed hello, so the next attempt goes to the same assigned node;
// when that one is still stuck, its failure moves the agent.
TEST(AgentNodes, AFrozenNodeCostsOneFailedAttemptBeforeTheMove) {
  twoNodes n;
  ASSERT_TRUE(n.a && n.b);
  auto o = n.agentOptions();
  o.timings.KeepaliveEvery = 100ms;
  o.timings.KeepaliveWait = 300ms;
  o.timings.Dial = 500ms;
  runningAgent agent(std::move(o));
  ASSERT_TRUE(agent.awaitState(StateConnected));
  auto conn = n.a->awaitConnection(5000ms);
  ASSERT_TRUE(conn);

  const auto frozen = std::chrono::steady_clock::now();
  n.a->forceBehaviour(service::UpgradeBehaviour::Silent, 1000);
  ASSERT_TRUE(conn->freeze());
  ASSERT_TRUE(agent.awaitState(StateReconnecting, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 100ms + 300ms + 200ms) << "ping interval plus pong wait";
  auto failed = agent.awaitState(StateReconnecting, 3s);
  ASSERT_TRUE(failed) << "one failed attempt at the same node";
  ASSERT_TRUE(agent.awaitState(StateConnected, 3s));
  EXPECT_EQ(n.a->tcpConnectionCount(), 2);
  EXPECT_EQ(prevNodeOf(*n.b), "na");
  const auto ended = agent.logLinesWith("baglanti koptu, yeniden denenecek");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_THAT(ended[1], HasSubstr("baglanilamadi"));
}

}  // namespace
}  // namespace agent::testing
