// The agent's share, access and path operations as the desktop calls them:
// without a network node each fails with ErrNetUnavailable and closing a
// listener needs no node; with one they follow its map and ask the service
// through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "agent/agent.hpp"
#include "base/json.hpp"
#include "fixtures/local_peer.hpp"
#include "net/access_ops.hpp"
#include "net/net_runtime.hpp"
#include "net/share_ops.hpp"
#include "net_test_node.hpp"
#include "protocol/net_map.hpp"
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

// A started node whose map the test writes, in the runtime as the read loop
// leaves it, and the messages the node sent.
class SharesWithANode : public ::testing::Test {
 protected:
  SharesWithANode() {
    node = nettest::recordedNode(io, tr);
    node->HandleControl(
        base::Context::background(), "net_registered",
        R"({"type":"net_registered","node_id":"n1","ip":"100.64.0.2","name":"me","mtu":1380,"kind":"agent"})");
    rt.set(base::Context::background(), node);
  }
  ~SharesWithANode() override { node->Close(); }

  void map(protocol::NetMap m) {
    m.Type = "net_map";
    m.Self = protocol::NetPeer{.NodeID = "n1", .IP = "100.64.0.2", .Name = "me"};
    node->HandleControl(base::Context::background(), "net_map", *base::json::encode(m));
  }
  static protocol::NetShareOut out(std::string id, std::string name, std::int64_t port,
                                   std::vector<std::string> allow = {}) {
    return {.ID = std::move(id), .Name = std::move(name), .Port = port, .Proto = "tcp", .Allow = std::move(allow)};
  }
  // The last control message of `type` the node sent.
  std::string lastSent(std::string_view type) {
    std::lock_guard lock(tr->mu);
    for (auto it = tr->controls.rbegin(); it != tr->controls.rend(); ++it) {
      if (it->first == type) return it->second;
    }
    return {};
  }
  std::size_t sentCount(std::string_view type) {
    std::lock_guard lock(tr->mu);
    return static_cast<std::size_t>(
        std::count_if(tr->controls.begin(), tr->controls.end(), [&](const auto& c) { return c.first == type; }));
  }
  // Runs `op` to its end; `whileWaiting` runs once the op sent its request
  // and waits for the answer.
  template <class T>
  T drive(boost::asio::awaitable<T> op, std::function<void()> whileWaiting = {}) {
    std::optional<T> got;
    const auto before = sentCount("net_share_create");
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { got.emplace(std::move(v)); });
    for (int i = 0; i < 200 && !got; ++i) {
      io.run_one_for(std::chrono::milliseconds(20));
      if (whileWaiting && sentCount("net_share_create") > before) std::exchange(whileWaiting, {})();
    }
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  void answer(const std::string& result) {
    protocol::NetShareCreate req;
    ASSERT_TRUE(base::json::decode(lastSent("net_share_create"), req));
    node->HandleControl(base::Context::background(), "net_share_result",
                        R"({"type":"net_share_result","req_id":")" + req.ReqID + "\"," + result + "}");
  }

  boost::asio::io_context io{1};
  std::shared_ptr<wgtest::recordingTransport> tr = std::make_shared<wgtest::recordingTransport>();
  std::shared_ptr<wgnet::Node> node;
  netRuntime rt;
};

TEST_F(SharesWithANode, CreateChecksItsInputFirstThenNamesAndKeepsTheShare) {
  const auto ctx = base::Context::background();
  const std::vector<localctl::Grantee> to{{"device", "nas"}};
  // Refused before any wait: the node has no map yet.
  EXPECT_EQ(drive(shareCreate(rt, ctx, {.Name = "", .Port = 0, .Proto = "", .To = to})).error().text(),
            "gecersiz port 0");
  EXPECT_EQ(drive(shareCreate(rt, ctx, {.Name = "", .Port = 70000, .Proto = "", .To = to})).error().text(),
            "gecersiz port 70000");
  EXPECT_EQ(drive(shareCreate(rt, ctx, {.Name = "", .Port = 8080, .Proto = "", .To = {}})).error().text(),
            "alici (to) gerekli");
  // Not ready within the caller's time.
  auto [shortCtx, cancel] = base::withTimeout(ctx, std::chrono::milliseconds(50));
  auto early = drive(shareCreate(rt, shortCtx, {.Name = "", .Port = 8080, .Proto = "", .To = to}));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text().starts_with("quarno net hazir degil: ")) << early.error().text();

  map({.Full = true});
  auto made =
      drive(shareCreate(rt, ctx, {.Name = "", .Port = 8080, .Proto = "", .To = to, .ExpiresSec = 0, .Persist = true}),
            [&] { answer(R"("ok":true,"share_id":"s1")"); });
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->ID, "s1");
  EXPECT_EQ(made->Name, "me-8080");
  EXPECT_EQ(made->Proto, "tcp");
  EXPECT_EQ(made->To, to);
  EXPECT_TRUE(made->Persistent);
  protocol::NetShareCreate sent;
  ASSERT_TRUE(base::json::decode(lastSent("net_share_create"), sent));
  EXPECT_EQ(sent.Proto, "tcp");
  EXPECT_FALSE(sent.Ephemeral);
  EXPECT_EQ(sent.To, (std::vector<protocol::NetGrantee>{{.Type = "device", .ID = "nas"}}));

  // A map that already knows the share names it, with its allow list and
  // its expiry (also none).
  map({.SharesOut = {out("s2", "web", 80, {"100.64.0.3"})}});
  auto named = drive(shareCreate(rt, ctx, {.Name = "", .Port = 80, .Proto = "", .To = to, .ExpiresSec = 600}),
                     [&] { answer(R"("ok":true,"share_id":"s2")"); });
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, "web");
  EXPECT_EQ(named->Allow, std::vector<std::string>{"100.64.0.3"});
  EXPECT_EQ(named->ExpiresUnix, 0);

  auto refused = drive(shareCreate(rt, ctx, {.Name = "x", .Port = 81, .Proto = "", .To = to}),
                       [&] { answer(R"("ok":false,"code":"quota","message":"kota doldu")"); });
  EXPECT_EQ(refused.error().text(), "kota doldu (quota)");
}

TEST_F(SharesWithANode, DeleteFindsAnIdBeforeANameAndSaysWhatIsWrong) {
  map({.Full = true,
       .SharesOut = {out("s1", "db", 5432), out("db", "other", 5433), out("s3", "web", 80), out("s4", "web", 81)}});
  const auto ctx = base::Context::background();
  struct Row {
    std::string arg;
    std::string wantID;  // empty: the error below
    std::string wantError;
  };
  for (const Row& r : {Row{"db", "db", ""}, Row{" s1 ", "s1", ""}, Row{"  ", "", "paylasim id veya adi gerekli"},
                       Row{"nope", "", "paylasim bulunamadi: nope"},
                       Row{"web", "", "birden fazla paylasim bu adla eslesti; id kullanin: web"}}) {
    SCOPED_TRACE(r.arg);
    auto got = drive(shareDelete(rt, ctx, r.arg));
    if (r.wantID.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ID, r.wantID);
    EXPECT_EQ(lastSent("net_share_delete"),
              R"({"type":"net_share_delete","req_id":"d-)" + r.wantID + R"(","share_id":")" + r.wantID + "\"}");
  }
  // A share made on an earlier connection: the map's fields, no recipients.
  auto earlier = drive(shareDelete(rt, ctx, "s1"));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->Name, "db");
  EXPECT_EQ(earlier->Port, 5432);
  EXPECT_TRUE(earlier->To.empty());
}

TEST_F(SharesWithANode, ListsAndQueriesFollowTheMapAndKeepWhatItDoesNotSay) {
  map({.Full = true});
  const std::vector<localctl::Grantee> to{{"group", "ops"}};
  ASSERT_TRUE(drive(shareCreate(rt, base::Context::background(), {.Name = "z", .Port = 22, .Proto = "", .To = to}),
                    [&] { answer(R"("ok":true,"share_id":"s1")"); }));
  map({.Peers = {{.NodeID = "n3",
                  .WGPub = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                  .IP = "100.64.0.3",
                  .Name = "nas",
                  .Online = true},
                 {.NodeID = "n4",
                  .WGPub = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=",
                  .IP = "100.64.0.4",
                  .Name = "cam",
                  .Online = false}},
       .SharesIn = {{.ID = "i2", .Name = "db", .OwnerName = "nas", .OwnerIP = "100.64.0.3", .Port = 5433},
                    {.ID = "i1", .Name = "db", .OwnerName = "nas", .OwnerIP = "100.64.0.3", .Port = 5432},
                    {.ID = "i3", .Name = "a", .OwnerName = "zed", .OwnerIP = "100.64.0.9", .Port = 1}},
       .SharesOut = {out("s1", "ssh", 22, {"100.64.0.3"}), out("s0", "alpha", 80, {"100.64.0.4"})}});

  auto list = shareList(rt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[0].Path, "");     // its only peer is offline
  EXPECT_EQ((*list)[1].Name, "ssh");  // the map's name wins
  EXPECT_EQ((*list)[1].To, to);       // what the map does not say is kept
  EXPECT_EQ((*list)[1].Path, "relay");

  auto in = netSharesIn(rt);
  ASSERT_TRUE(in);
  std::vector<std::string> order;
  for (const auto& s : *in) order.push_back(s.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"i3", "i1", "i2"}));

  auto paths = netPaths(rt);
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0].Name, "cam");
  EXPECT_EQ((*paths)[0].IP, "100.64.0.4");
  EXPECT_EQ((*paths)[0].Path, "relay");
  EXPECT_FALSE((*paths)[0].Online);
  EXPECT_EQ((*paths)[1].Name, "nas");
  EXPECT_TRUE((*paths)[1].Online);

  // A new connection forgets what was kept.
  rt.clear(node);
  EXPECT_FALSE(shareList(rt));
  rt.set(base::Context::background(), node);
  EXPECT_TRUE(shareList(rt)->at(1).To.empty());
}

TEST_F(SharesWithANode, AccessListensOnLoopbackOnlyAndClosesByItsAddress) {
  const auto ctx = base::Context::background();
  std::vector<std::string> events;
  auto onEvent = [&](const std::string& line) { events.push_back(line); };
  auto open = [&](std::string target, std::string local) {
    return drive(accessOpen(rt, ctx, std::move(target), std::move(local), onEvent));
  };
  // Refused before the node is even ready.
  EXPECT_EQ(open("db", "localhost:5432").error().text(), "yerel adres yalnizca loopback olabilir");
  EXPECT_EQ(open("db", "10.0.0.1:5432").error().text(), "yerel adres yalnizca loopback olabilir");
  EXPECT_EQ(open("db", ":5432").error().text(), "yerel adres yalnizca loopback olabilir");
  EXPECT_EQ(open("db", "5432").error().text(), "gecersiz yerel adres \"5432\" (host:port)");

  // The share's port is a free one here: a blank local address takes it.
  const auto free = fixtures::freeLoopbackPort();
  ASSERT_TRUE(free) << free.error().text();
  const std::int64_t dbPort = *free;
  const std::string dbLocal = "127.0.0.1:" + std::to_string(dbPort);
  map({.Full = true,
       .SharesIn = {
           {.ID = "i1", .Name = "db", .OwnerName = "nas", .OwnerIP = "100.64.0.3", .Port = dbPort, .Proto = "tcp"},
           {.ID = "i2", .Name = "dns", .OwnerName = "nas", .OwnerIP = "100.64.0.3", .Port = 45353, .Proto = "udp"}}});
  EXPECT_EQ(open("nope", "").error().text(), "erisilebilir paylasim bulunamadi: nope");

  // A blank local address listens on 127.0.0.1 at the share's own port.
  auto db = open(" db ", " ");
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(*db, dbLocal);
  auto dns = open("dns", "127.0.0.1:0");
  ASSERT_TRUE(dns) << dns.error().text();
  EXPECT_NE(*dns, "127.0.0.1:0");
  EXPECT_EQ(events, (std::vector<std::string>{"erisim: db -> " + dbLocal, "erisim: dns -> " + *dns}));
  // The address is taken: a second opening fails.
  EXPECT_TRUE(open("db", dbLocal).error().text().starts_with("dinlenemedi: "));

  ASSERT_TRUE(accessClose(rt, dbLocal));
  for (int i = 0; i < 10; ++i) io.poll();  // the listener closes on the node's executor
  auto again = open("db", "");
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(accessClose(rt, "[::1]:80").error().text(), "bu adreste IPC ile acilmis erisim dinleyicisi yok: [::1]:80");

  // A new connection forgets the table; its context ends the listeners.
  rt.clear(node);
  EXPECT_FALSE(accessClose(rt, *dns));
}

TEST(PathSummary, CountsOnlineAllowedPeersByHowTheyAreReached) {
  auto p = [](std::string ip, std::string path, bool online) {
    return wgnet::PathInfo{.Name = "", .IP = std::move(ip), .Path = std::move(path), .Online = online};
  };
  const std::vector<wgnet::PathInfo> paths{p("a", "direct", true), p("b", "relay", true), p("c", "direct", false)};
  struct Row {
    std::vector<std::string> allow;
    std::string want;
  };
  for (const Row& r : {Row{{}, ""}, Row{{"a"}, "direct"}, Row{{"b"}, "relay"}, Row{{"a", "b"}, "mixed"}, Row{{"c"}, ""},
                       Row{{"unknown"}, ""}, Row{{"a", "c"}, "direct"}}) {
    EXPECT_EQ(pathSummary(r.allow, paths), r.want) << testing::PrintToString(r.allow);
  }
}

}  // namespace
}  // namespace agent::net
