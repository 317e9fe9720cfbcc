// The node's access-log reporter: a node from NewNode over a recording
// transport, and a filter over an in-memory TUN that the test writes the
// peers' packets into.
#include "node_alog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "base/json.hpp"
#include "fakes_support.hpp"
#include "filter.hpp"
#include "wgnet/node.hpp"
#include "wgnet_testkit/recording_transport.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::NetAccessEntry;
using protocol::NetAccessLog;

Ip4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }
const Ip4 kSelf = ip("10.99.0.5");
const Ip4 kPeer = ip("10.99.0.7");

base::Bytes syn(std::uint16_t dport) { return buildTCP(0, kPeer, kSelf, 40000, dport, 1, 0, kTCPSyn, {}); }
base::Bytes ping() {
  const base::Bytes message = {kICMPEchoRequest, 0, 0, 0, 0, 9, 0, 1};
  return buildIPv4(0, kPeer, kSelf, kProtoICMP, message);
}

// The recording transport, counting every control send it is handed, also
// those it fails.
class countingTransport final : public Transport {
 public:
  explicit countingTransport(std::shared_ptr<wgtest::recordingTransport> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<void>> SendBinary(base::Context ctx, base::ByteView frame) override {
    return inner_->SendBinary(std::move(ctx), frame);
  }
  asio::awaitable<base::Result<void>> SendEncoded(base::Context ctx, std::string encoded,
                                                  std::string_view type) override {
    ++attempts;
    return inner_->SendEncoded(std::move(ctx), std::move(encoded), type);
  }
  asio::awaitable<base::Result<void>> SendBinaryBatch(base::Context ctx,
                                                      std::span<const base::ByteView> frames) override {
    return inner_->SendBinaryBatch(std::move(ctx), frames);
  }
  std::atomic<int> attempts{0};

 private:
  const std::shared_ptr<wgtest::recordingTransport> inner_;
};

TEST(AlogWindow, NotPositiveMeans30sAndTheReportCarriesWholeSeconds) {
  const std::pair<std::chrono::nanoseconds, detail::alogWindow> rows[] = {
      {0s, {30s, 30}},     {-2s, {30s, 30}},         {1500ms, {1500ms, 1}},
      {200ms, {200ms, 0}}, {59999ms, {59999ms, 59}}, {1ns, {1ns, 0}},
  };
  for (const auto& [configured, want] : rows) {
    SCOPED_TRACE(configured.count());
    const auto got = detail::alogWindowOf(configured);
    EXPECT_EQ(got.interval, want.interval);
    EXPECT_EQ(got.seconds, want.seconds);
  }
}

class NodeAlog : public ::testing::Test {
 protected:
  NodeAlog() {
    node = NewNode(io.get_executor(), base::Logger::discard(), link, "me", Key{});
    filter->SetPeers({kPeer});
    const std::vector<protocol::NetACLRule> rules = {
        {.ID = "ssh", .Src = {"10.99.0.0/24"}, .Proto = "tcp", .Ports = "22"}};
    filter->SetRules(rules);
    filter->SetAccessLog(true);
  }
  ~NodeAlog() override {
    done.cancel();
    node->Close();
    runUntil([this] { return ended; }, 2s);
  }

  // The peer's packet, as the WireGuard device hands it to the system.
  void fromPeer(const base::Bytes& packet) {
    const std::span<const std::byte> one(reinterpret_cast<const std::byte*>(packet.data()), packet.size());
    const std::span<const std::span<const std::byte>> batch(&one, 1);
    ASSERT_TRUE(filter->Write(batch, 0));
  }
  void start(std::chrono::nanoseconds interval) {
    node->ALogInterval = interval;
    asio::co_spawn(io, node->alogLoop(filter, done.ctx), [this](std::exception_ptr ep) {
      EXPECT_FALSE(ep);
      ended = true;
    });
  }
  // Runs the test's executor until `cond` holds or `limit` passed; whether it held.
  bool runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    return cond();
  }
  void runFor(std::chrono::milliseconds d) {
    runUntil([] { return false; }, d);
  }
  std::vector<NetAccessLog> reports() {
    std::lock_guard lock(tr->mu);
    std::vector<NetAccessLog> out;
    for (const auto& [type, text] : tr->controls) {
      EXPECT_EQ(type, "net_access_log");
      NetAccessLog log;
      EXPECT_TRUE(base::json::decode(text, log)) << text;
      out.push_back(log);
    }
    return out;
  }
  bool reported(std::size_t n, std::chrono::milliseconds limit = 3s) {
    return runUntil([&] { return reports().size() >= n; }, limit);
  }

  asio::io_context io;
  std::shared_ptr<wgtest::recordingTransport> tr = std::make_shared<wgtest::recordingTransport>();
  std::shared_ptr<countingTransport> link = std::make_shared<countingTransport>(tr);
  std::shared_ptr<Node> node;
  std::shared_ptr<wgtest::MemoryTun> tun = std::make_shared<wgtest::MemoryTun>();
  std::shared_ptr<Filter> filter = NewFilter(tun, kSelf, Ip4(), "quarno.internal");
  base::CancelableContext done = base::withCancel(base::Context());
  bool ended = false;  // the loop returned
};

TEST_F(NodeAlog, EachWindowWithDecisionsIsReportedAndAnEmptyOneSendsNothing) {
  start(150ms);
  fromPeer(syn(22));
  fromPeer(syn(22));
  fromPeer(ping());
  ASSERT_TRUE(reported(1));
  auto got = reports();
  const std::vector<NetAccessEntry> first = {
      {"10.99.0.7", "tcp", 22, "allow", "ssh", 2, 2, 2 * static_cast<std::int64_t>(syn(22).size())},
      {"10.99.0.7", "icmp", 0, "deny", "", 1, 1, static_cast<std::int64_t>(ping().size())},
  };
  EXPECT_EQ(got[0], (NetAccessLog{.Type = "net_access_log", .WindowSec = 0, .Entries = first, .Truncated = 0}));
  // Several windows go by without a decision.
  runFor(600ms);
  EXPECT_EQ(reports().size(), 1u);
  fromPeer(syn(80));
  ASSERT_TRUE(reported(2));
  got = reports();
  ASSERT_EQ(got[1].Entries.size(), 1u);
  EXPECT_EQ(got[1].Entries[0].Port, 80);
  EXPECT_EQ(got[1].Entries[0].Decision, "deny");
  EXPECT_FALSE(ended);
}

TEST_F(NodeAlog, AFailedSendLosesItsWindowOnly) {
  tr->failControl = true;
  start(100ms);
  fromPeer(syn(22));
  ASSERT_TRUE(runUntil([&] { return link->attempts == 1; }, 3s));
  EXPECT_TRUE(reports().empty());
  {
    std::lock_guard lock(tr->mu);
    tr->failControl = false;
  }
  fromPeer(ping());
  ASSERT_TRUE(reported(1));
  const auto got = reports();
  ASSERT_EQ(got[0].Entries.size(), 1u);
  EXPECT_EQ(got[0].Entries[0].Proto, "icmp");
}

TEST_F(NodeAlog, AnIntervalOf1500msReportsWindowSec1) {
  start(1500ms);
  fromPeer(syn(22));
  ASSERT_TRUE(reported(1, 5s));
  EXPECT_EQ(reports()[0].WindowSec, 1);
}

TEST_F(NodeAlog, EndsOnItsDoneSignalWithoutSendingTheUnfinishedWindow) {
  start(300ms);
  fromPeer(syn(22));
  runFor(50ms);  // the loop waits for its first tick
  ASSERT_FALSE(ended);
  done.cancel();
  EXPECT_TRUE(runUntil([this] { return ended; }, 2s));
  runFor(400ms);
  EXPECT_TRUE(reports().empty());
}

TEST_F(NodeAlog, EndsWhenTheNodeCloses) {
  start(300ms);
  fromPeer(syn(22));
  runFor(50ms);
  ASSERT_FALSE(ended);
  node->Close();
  EXPECT_TRUE(runUntil([this] { return ended; }, 2s));
  EXPECT_TRUE(reports().empty());
}

TEST_F(NodeAlog, ADoneSignalEndedBeforeTheStartEndsItAtOnce) {
  done.cancel();
  start(100ms);
  fromPeer(syn(22));
  EXPECT_TRUE(runUntil([this] { return ended; }, 2s));
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace wgnet
