// The node's life cycle and map handling against a recording transport and
// a recording stack and device.
#include "wgnet/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "node_fakes.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::NetMap;
using protocol::NetPeer;
using testing::engineRecord;

// A peer key whose 32 bytes are all `b`: base64 for the map, hex for the device.
std::string pubB64(std::uint8_t b) { return base::encodeBase64(std::vector<std::uint8_t>(32, b)); }
std::string pubHex(std::uint8_t b) {
  char two[3];
  std::snprintf(two, sizeof two, "%02x", b);
  std::string out;
  for (int i = 0; i < 32; ++i) out += two;
  return out;
}
NetPeer peer(std::uint8_t b, std::string ip) { return NetPeer{.WGPub = pubB64(b), .IP = std::move(ip), .Name = "p"}; }

std::string addText(std::uint8_t b, const std::string& ip) {
  return "public_key=" + pubHex(b) + "\nallowed_ip=" + ip + "/32\nendpoint=" + ip +
         ":1\npersistent_keepalive_interval=0\n";
}
std::string removeText(std::uint8_t b) { return "public_key=" + pubHex(b) + "\nremove=true\n"; }

template <class R>
std::string json(const R& r) {
  return *base::json::encode(r);
}
std::string registered(std::int64_t mtu = 1400, std::string ip = "100.64.0.2") {
  return json(protocol::NetRegistered{
      .Type = "net_registered", .NodeID = "n1", .IP = std::move(ip), .Name = "me", .MTU = mtu, .Kind = "desktop"});
}
std::string mapText(NetMap m) {
  m.Type = "net_map";
  return json(m);
}

class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    sink = std::make_shared<base::MemorySink>();
    auto level = std::make_shared<base::LevelVar>(base::Level::Debug);
    node = detail::newNodeWith(io.get_executor(), base::Logger(base::LoggerOptions{.sink = sink, .level = level}), tr,
                               "me", Key{}, testing::recordingEngine(rec));
    node->OnMap = [this](const netmap::NetState& st) { maps.push_back(st); };
  }
  ~NodeTest() override {
    node->Close();
    io.poll();
  }

  void control(std::string_view type, std::string_view text) { node->HandleControl(base::Context(), type, text); }
  // IpcSet texts after the private key.
  std::vector<std::string> peerIpc() {
    std::lock_guard lock(rec->mu);
    return {rec->ipc.begin() + (rec->ipc.empty() ? 0 : 1), rec->ipc.end()};
  }
  // WaitReady with a short deadline, run to its end on the test's executor.
  base::Result<void> waitReady(std::chrono::milliseconds within = 200ms) {
    std::optional<base::Result<void>> out;
    auto [ctx, cancel] = base::withTimeout(base::Context(), within);
    asio::co_spawn(
        io, [&, c = ctx]() -> asio::awaitable<void> { out = co_await node->WaitReady(c); }, asio::detached);
    while (!out) io.run_one_for(50ms);
    io.restart();
    return *out;
  }

  asio::io_context io;
  std::shared_ptr<testing::recordingTransport> tr = std::make_shared<testing::recordingTransport>();
  std::shared_ptr<engineRecord> rec = std::make_shared<engineRecord>();
  std::shared_ptr<base::MemorySink> sink;
  std::shared_ptr<Node> node;
  std::vector<netmap::NetState> maps;
};

TEST_F(NodeTest, AnnouncedMTUIsKeptWithinItsRangeElse1380) {
  const std::pair<std::int64_t, int> rows[] = {{0, 1380},    {575, 1380},  {576, 576},
                                               {1500, 1500}, {1501, 1380}, {-1, 1380}};
  for (auto [announced, used] : rows) {
    SCOPED_TRACE(announced);
    auto rec2 = std::make_shared<engineRecord>();
    auto n = detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{},
                                 testing::recordingEngine(rec2));
    n->HandleControl(base::Context(), "net_registered", registered(announced));
    ASSERT_EQ(rec2->stacks.size(), 1u);
    EXPECT_EQ(rec2->stacks[0], std::make_pair(std::string("100.64.0.2"), used));
    n->Close();
  }
}

TEST_F(NodeTest, StartConfiguresThePrivateKeyBringsTheDeviceUpAndLogs) {
  Key key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto n = detail::newNodeWith(io.get_executor(), base::Logger(base::LoggerOptions{.sink = sink}), tr, "me", key,
                               testing::recordingEngine(rec));
  n->HandleControl(base::Context(), "net_registered", registered());
  ASSERT_EQ(rec->ipc.size(), 1u);
  EXPECT_EQ(rec->ipc[0], "private_key=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n");
  EXPECT_EQ(rec->ups, 1);
  EXPECT_EQ(sink->linesWith("quarno net dugumu hazir").size(), 1u);
  EXPECT_EQ(sink->linesWith("ip=100.64.0.2 ad=me mtu=1400").size(), 1u);
  EXPECT_EQ(n->State().Self, (NetPeer{.NodeID = "n1", .IP = "100.64.0.2", .Name = "me", .Kind = "desktop"}));
  n->Close();
}

TEST_F(NodeTest, DeviceLinesBecomeTheNodesDebugLines) {
  control("net_registered", registered());
  ASSERT_TRUE(rec->deviceLog.has_value());
  rec->deviceLog->debug("wireguard alinamadi", "hata", base::Error("kapali"));
  const auto lines = sink->linesWith("wireguard: wireguard alinamadi hata=kapali");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos);
}

TEST_F(NodeTest, WaitReadyResumesOnTheAwaitingCoroutinesOwnExecutor) {
  control("net_registered", registered());
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  std::promise<std::pair<bool, std::thread::id>> resumed;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        auto r = co_await node->WaitReady(base::Context());
        resumed.set_value({r.has_value(), std::this_thread::get_id()});
      },
      asio::detached);
  std::this_thread::sleep_for(20ms);
  // The map arrives on this thread, the read loop's; it never waits for the waiter.
  control("net_map", mapText(NetMap{}));
  auto f = resumed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto [ok, on] = f.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(on, otherThread.get_id());
  guard.reset();
  otherThread.join();
}

TEST_F(NodeTest, ASecondRegisteredChangesNothing) {
  control("net_registered", registered(1400, "100.64.0.2"));
  control("net_registered", registered(1300, "100.64.0.3"));
  EXPECT_EQ(rec->stacks.size(), 1u);
  EXPECT_EQ(rec->ipc.size(), 1u);
  EXPECT_EQ(node->State().Self.IP, "100.64.0.2");
}

TEST_F(NodeTest, StartFailuresFailTheNodeAndCloseTheDevice) {
  struct Case {
    const char* name;
    std::string message;
    std::string refuse;
    bool failUp;
    std::string error;
    int closes;
  } cases[] = {
      {"ip not an address", registered(1400, "100.64.0.x"), "", false, "bad IP address \"100.64.0.x\"", 0},
      {"ip is IPv6", registered(1400, "fd00::2"), "", false, "quarno net adresi IPv4 degil: \"fd00::2\"", 0},
      {"private key refused", registered(), "private_key=", false, "refused", 1},
      {"device does not come up", registered(), "", true, "up failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<engineRecord>();
    r->refuse = c.refuse;
    r->failUp = c.failUp;
    auto n =
        detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{}, testing::recordingEngine(r));
    n->HandleControl(base::Context(), "net_registered", c.message);
    auto [failed, first] = n->Failed();
    EXPECT_TRUE(failed.done());
    ASSERT_TRUE(first().has_value());
    EXPECT_EQ(first()->text(), c.error);
    EXPECT_EQ(r->closes, c.closes);
    // A map finds no device and is ignored.
    n->HandleControl(base::Context(), "net_map", mapText(NetMap{.Peers = {peer(1, "100.64.0.5")}}));
    EXPECT_TRUE(n->State().Peers.empty());
    n->Close();
  }
}

TEST_F(NodeTest, MapSequencesMirrorTheValidPeersInTheDevice) {
  struct Case {
    const char* name;
    std::vector<NetMap> maps;
    std::vector<std::string> ipc;  // after the private key
    std::size_t statePeers;
  } cases[] = {
      {"full map adds each peer",
       {NetMap{.Full = true, .Peers = {peer(1, "100.64.0.5"), peer(2, "100.64.0.6")}}},
       {addText(1, "100.64.0.5"), addText(2, "100.64.0.6")},
       2},
      {"full map without peers removes all",
       {NetMap{.Full = true, .Peers = {peer(1, "100.64.0.5"), peer(2, "100.64.0.6")}}, NetMap{.Full = true}},
       {addText(1, "100.64.0.5"), addText(2, "100.64.0.6"), removeText(1), removeText(2)},
       0},
      {"delta removes exactly the named",
       {NetMap{.Full = true, .Peers = {peer(1, "100.64.0.5"), peer(2, "100.64.0.6")}},
        NetMap{.RemovedPeers = {pubB64(1)}}},
       {addText(1, "100.64.0.5"), addText(2, "100.64.0.6"), removeText(1)},
       1},
      {"an ip change removes and adds in one map",
       {NetMap{.Peers = {peer(1, "100.64.0.5")}}, NetMap{.Peers = {peer(1, "100.64.0.9")}}},
       {addText(1, "100.64.0.5"), removeText(1), addText(1, "100.64.0.9")},
       1},
      {"an unchanged peer is not configured again",
       {NetMap{.Peers = {peer(1, "100.64.0.5")}}, NetMap{.Peers = {peer(1, "100.64.0.5")}}},
       {addText(1, "100.64.0.5")},
       1},
      {"bad keys and addresses stay in the state only",
       {NetMap{.Peers = {NetPeer{.WGPub = base::encodeBase64(std::vector<std::uint8_t>(31, 7)), .IP = "100.64.0.7"},
                         NetPeer{.WGPub = "not base64!", .IP = "100.64.0.8"}, peer(3, "nowhere"), peer(4, "fd00::4")}}},
       {},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<engineRecord>();
    auto n =
        detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{}, testing::recordingEngine(r));
    n->HandleControl(base::Context(), "net_registered", registered());
    for (const auto& m : c.maps) n->HandleControl(base::Context(), "net_map", mapText(m));
    EXPECT_EQ(std::vector<std::string>(r->ipc.begin() + 1, r->ipc.end()), c.ipc);
    EXPECT_EQ(n->State().Peers.size(), c.statePeers);
    n->Close();
  }
}

TEST_F(NodeTest, ARefusedPeerIsLoggedAndTriedAgainWithTheNextMap) {
  control("net_registered", registered());
  rec->refuse = "allowed_ip=100.64.0.5/32";
  control("net_map", mapText(NetMap{.Peers = {peer(1, "100.64.0.5")}}));
  const auto warned = sink->linesWith("es eklenemedi");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("ip=100.64.0.5 hata=refused"), std::string::npos);
  rec->refuse.clear();
  control("net_map", mapText(NetMap{}));
  EXPECT_EQ(peerIpc(), (std::vector<std::string>{addText(1, "100.64.0.5"), addText(1, "100.64.0.5")}));
}

TEST_F(NodeTest, AMapBeforeRegisteredIsIgnoredAndWaitReadyKeepsWaiting) {
  control("net_map", mapText(NetMap{.Peers = {peer(1, "100.64.0.5")}}));
  EXPECT_TRUE(node->State().Peers.empty());
  EXPECT_TRUE(maps.empty());
  auto r = waitReady(50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded)) << r.error().text();
}

TEST_F(NodeTest, TheFirstMapMakesTheNodeReadyOnceAndEveryMapReachesOnMap) {
  control("net_registered", registered());
  std::optional<base::Result<void>> early;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { early = co_await node->WaitReady(base::Context()); }, asio::detached);
  io.poll();
  EXPECT_FALSE(early.has_value());
  control("net_map", mapText(NetMap{.Epoch = 1, .Peers = {peer(1, "100.64.0.5")}}));
  control("net_map", mapText(NetMap{.Epoch = 2}));
  io.poll();
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(*early);
  EXPECT_TRUE(waitReady());
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].Peers.size(), 1u);
  EXPECT_EQ(maps[1].Epoch, 2);
}

TEST_F(NodeTest, ServiceErrorsFailOnceAndTheNodeKeepsApplyingMaps) {
  control("net_registered", registered());
  control("net_error", json(protocol::NetError{.Type = "net_error", .Code = "quota", .Message = "dolu"}));
  control("net_error", json(protocol::NetError{.Type = "net_error", .Code = "other", .Message = "ikinci"}));
  auto r = waitReady();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sunucu: dolu (quota)");
  control("net_map", mapText(NetMap{.Peers = {peer(1, "100.64.0.5")}}));
  EXPECT_EQ(peerIpc(), std::vector<std::string>{addText(1, "100.64.0.5")});
  EXPECT_EQ(node->Failed().second()->text(), "sunucu: dolu (quota)");
}

TEST_F(NodeTest, UndecodableAndUnknownMessagesAreIgnoredSilently) {
  control("net_registered", "{\"type\":\"net_registered\",\"mtu\":\"many\"");
  control("net_registered", "{\"ip\":7}");
  control("net_error", "[1,2]");
  control("net_map", "{\"peers\":5}");
  control("net_registerd", registered());
  EXPECT_TRUE(rec->stacks.empty());
  EXPECT_FALSE(node->Failed().first.done());
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(NodeTest, CloseTwiceClosesOnceAndLaterMessagesAreIgnored) {
  control("net_registered", registered());
  node->Close();
  node->Close();
  EXPECT_EQ(rec->closes, 1);
  control("net_map", mapText(NetMap{.Peers = {peer(1, "100.64.0.5")}}));
  EXPECT_TRUE(peerIpc().empty());
  auto n =
      detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{}, testing::recordingEngine(rec));
  n->Close();
  n->HandleControl(base::Context(), "net_registered", registered());
  EXPECT_EQ(rec->stacks.size(), 1u);
}

TEST_F(NodeTest, RegisterSendsTheKeysUnlessDirectPathsAreOff) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    node->DisableDirect = disable;
    std::optional<base::Result<void>> sent;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sent = co_await node->Register(base::Context()); }, asio::detached);
    io.poll();
    io.restart();
    ASSERT_TRUE(sent && *sent);
    protocol::NetRegister got;
    ASSERT_TRUE(base::json::decode(tr->controls.back().second, got));
    EXPECT_EQ(tr->controls.back().first, "net_register");
    EXPECT_EQ(got.WGPub, Key{}.PublicB64());
    EXPECT_EQ(got.Name, "me");
    EXPECT_EQ(got.DiscoPub.empty(), disable);
    if (!disable) {
      EXPECT_EQ(base::decodeBase64(got.DiscoPub)->size(), 32u);
    }
  }
}

TEST(NodeEnv, DirectAndLoopbackSwitchesReadTheirExactValues) {
  asio::io_context io;
  auto tr = std::make_shared<testing::recordingTransport>();
  struct Case {
    const char* direct;
    const char* loopback;
    bool disableDirect, allowLoopback;
  } cases[] = {
      {" OFF\t", "1", true, true}, {"false", "true", true, false}, {"2", " 1", false, false},
      {"no", "11", true, false},   {"0", "", true, false},         {"yes", "1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direct);
    ::setenv("QUARNO_NET_DIRECT", c.direct, 1);
    ::setenv("QUARNO_NET_ALLOW_LOOPBACK", c.loopback, 1);
    auto n = NewNode(io.get_executor(), base::Logger::discard(), tr, "me", Key{});
    EXPECT_EQ(n->DisableDirect, c.disableDirect);
    EXPECT_EQ(n->AllowLoopbackCandidates, c.allowLoopback);
    n->Close();
  }
  ::unsetenv("QUARNO_NET_DIRECT");
  ::unsetenv("QUARNO_NET_ALLOW_LOOPBACK");
}

}  // namespace
}  // namespace wgnet
