// TUN mode's switch against a driver that records what it is asked to do,
// over the device tests' in-memory TUN, with the recording transport and
// the recording stack and device.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "dns_wire.hpp"
#include "fakes_support.hpp"
#include "filter.hpp"
#include "netstack/os_net.hpp"
#include "node_fakes.hpp"
#include "run_await.hpp"
#include "wgnet/node.hpp"

namespace wgnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::engineRecord;

Ip4 ip(const char* text) { return asio::ip::make_address_v4(text); }
const Ip4 kSelf = ip("10.99.0.5");
const Ip4 kPeer = ip("10.99.0.7");
const Ip4 kResolver = ip("10.99.0.1");

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  if (d <= 0ms) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The in-memory TUN as the driver hands it out, while the test keeps its own
// handle to see whether it was closed.
class sharedTun final : public tun::Device {
 public:
  explicit sharedTun(std::shared_ptr<wgtest::MemoryTun> inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  base::Result<int> MTU() override { return inner_->MTU(); }
  base::Result<std::string> Name() override { return inner_->Name(); }
  base::Result<tun::Event> NextEvent() override { return inner_->NextEvent(); }
  int File() override { return -1; }
  base::Result<void> Close() override { return inner_->Close(); }
  std::size_t BatchSize() override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<wgtest::MemoryTun> inner_;
};

// A driver that records every call as one line, can be slowed and made to
// fail, and whose TUN devices live in memory.
class fakeOS final : public OSNet {
 public:
  asio::awaitable<void> CleanupStale() override {
    note("cleanup");
    co_return;
  }
  asio::awaitable<base::Result<UndoFn>> Configure(tun::Device& device, Ip4 self, wireguard::Prefix pool,
                                                  int mtu) override {
    note("configure " + device.Name().value_or("?") + " " + self.to_string() + " " + pool.toString() + " " +
         std::to_string(mtu));
    co_await sleepFor(configureDelay);
    if (configureErr) co_return base::fail(*configureErr);
    co_return UndoFn([this]() -> asio::awaitable<void> {
      co_await sleepFor(undoDelay);
      note("undo route");
    });
  }
  base::Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) override {
    note("create " + name + " " + std::to_string(mtu));
    if (createErr) return base::fail(*createErr);
    auto mem = std::make_shared<wgtest::MemoryTun>();
    tuns.push_back(mem);
    return std::unique_ptr<tun::Device>(std::make_unique<sharedTun>(mem));
  }
  std::string Name() const override { return "fake"; }
  asio::awaitable<DNSSetup> SetupDNS(tun::Device&, Ip4 resolver, std::string_view zone) override {
    note("dns " + resolver.to_string() + " " + std::string(zone));
    co_await sleepFor(dnsDelay);
    DNSSetup out;
    if (!dnsOK) {
      out.Note = "no resolver here";
      co_return out;
    }
    out.OK = true;
    out.Method = "fake-dns";
    out.Undo = [this]() -> asio::awaitable<void> {
      note("undo dns");
      co_return;
    };
    co_return out;
  }

  std::vector<std::string> calls;
  std::vector<std::shared_ptr<wgtest::MemoryTun>> tuns;
  std::optional<base::Error> createErr;
  std::optional<base::Error> configureErr;
  bool dnsOK = true;
  std::chrono::milliseconds configureDelay{0};
  std::chrono::milliseconds undoDelay{0};
  std::chrono::milliseconds dnsDelay{0};

 private:
  // Every coroutine of a test runs on its one thread.
  void note(std::string line) { calls.push_back(std::move(line)); }
};

std::string pubB64(std::uint8_t b) { return base::encodeBase64(std::vector<std::uint8_t>(32, b)); }

template <class R>
std::string json(const R& r) {
  return *base::json::encode(r);
}

struct registeredShape {
  bool tun = true;
  std::string pool = "10.99.0.0/16";
  bool alog = false;
};
std::string registered(registeredShape s) {
  return json(protocol::NetRegistered{.Type = "net_registered",
                                      .NodeID = "n1",
                                      .IP = "10.99.0.5",
                                      .Name = "me",
                                      .MTU = 1400,
                                      .Kind = "desktop",
                                      .TUN = s.tun,
                                      .Pool = s.pool,
                                      .ALog = s.alog});
}

// A map with one peer, "peer" at 10.99.0.7, that may ssh into this node.
std::string peerMap() {
  protocol::NetMap m{.Type = "net_map", .Epoch = 2, .Full = true};
  m.Peers = {protocol::NetPeer{.WGPub = pubB64(7), .IP = "10.99.0.7", .Name = "peer"}};
  m.ACLSet = true;
  m.ACL = {protocol::NetACLRule{.ID = "ssh", .Src = {"10.99.0.7"}, .Proto = "tcp", .Ports = "22"}};
  m.DNS = protocol::NetDNS{.Resolver = "10.99.0.1", .Zone = "quarno.internal"};
  return json(m);
}

base::Bytes sshFromPeer() { return buildTCP(0, kPeer, kSelf, 40000, 22, 1, 0, kTCPSyn, {}); }
base::Bytes askPeerName() {
  return buildUDP(0, kSelf, kResolver, 33000, 53, testing::dnsQuery("peer.quarno.internal", 1));
}

class NodeTUN : public ::testing::Test {
 protected:
  NodeTUN() {
    node = detail::newNodeWith(
        io.get_executor(),
        base::Logger(base::LoggerOptions{.sink = sink, .level = std::make_shared<base::LevelVar>(base::Level::Debug)}),
        tr, "me", Key{}, testing::recordingEngine(rec));
    options.OS = os;
    options.LocalAddrs = [this] { return localAddrs; };
  }
  ~NodeTUN() override {
    node->Close();
    run(node->Closed());
  }

  void control(std::string_view type, const std::string& text) { node->HandleControl(base::Context(), type, text); }
  void start(registeredShape shape = {}) { control("net_registered", registered(shape)); }

  template <class T>
  auto spawn(asio::awaitable<T> op) {
    return drive.spawn(std::move(op));
  }
  bool runUntil(const std::function<bool()>& cond) { return drive.until(cond, 5s); }
  template <class T>
  T run(asio::awaitable<T> op) {
    return drive.run(std::move(op));
  }
  base::Result<TUNStatus> enable() { return run(node->EnableTUN(options)); }
  base::Result<void> disable() { return run(node->DisableTUN()); }

  // The "tun" of every "net_mode" sent, in order.
  std::vector<bool> modesSent() {
    std::lock_guard lock(tr->mu);
    std::vector<bool> out;
    for (const auto& [type, text] : tr->controls) {
      EXPECT_EQ(type, "net_mode");
      protocol::NetMode m;
      EXPECT_TRUE(base::json::decode(text, m)) << text;
      EXPECT_EQ(m.Type, "net_mode");
      out.push_back(m.TUN);
    }
    return out;
  }
  // The filter the device runs on in TUN mode.
  std::shared_ptr<Filter> filter() {
    std::lock_guard lock(rec->mu);
    return std::dynamic_pointer_cast<Filter>(rec->tuns.back());
  }
  std::size_t devicesMade() {
    std::lock_guard lock(rec->mu);
    return rec->tuns.size();
  }
  std::size_t count(const std::string& call) const { return std::ranges::count(os->calls, call); }

  asio::io_context io;
  testing::ioDriver drive{io};
  std::shared_ptr<testing::recordingTransport> tr = std::make_shared<testing::recordingTransport>();
  std::shared_ptr<engineRecord> rec = std::make_shared<engineRecord>();
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<fakeOS> os = std::make_shared<fakeOS>();
  base::Result<std::vector<IfaceAddr>> localAddrs = std::vector<IfaceAddr>{};
  TUNOptions options;
  std::shared_ptr<Node> node;
};

const std::vector<std::string> kSwitchCalls = {
    "cleanup", "create quarno0 1400", "configure mem0 10.99.0.5 10.99.0.0/16 1400", "dns 10.99.0.1 quarno.internal"};

TEST_F(NodeTUN, EnableTwiceSwitchesOnceAndReportsTwiceThenDisableTakesItAllBack) {
  start();
  control("net_map", peerMap());
  const auto first = enable();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (TUNStatus{.Active = true,
                               .Interface = "mem0",
                               .IP = "10.99.0.5",
                               .Pool = "10.99.0.0/16",
                               .MTU = 1400,
                               .Resolver = "10.99.0.1",
                               .DNSOK = true,
                               .DNSMethod = "fake-dns",
                               .Platform = "fake",
                               .ServerTun = true}));
  EXPECT_EQ(os->calls, kSwitchCalls);
  EXPECT_TRUE(node->TUNActive());
  EXPECT_TRUE(node->SupportsTUN());
  // The device now runs on the filter, with the map's peer configured again.
  ASSERT_TRUE(filter());
  EXPECT_EQ(devicesMade(), 2u);
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(
        std::ranges::count_if(
            rec->ipc, [](const std::string& t) { return t.find("allowed_ip=10.99.0.7/32") != std::string::npos; }),
        2);
  }
  EXPECT_EQ(
      sink->linesWith("msg=\"quarno net Mod B (TUN) acik\" arayuz=mem0 ip=10.99.0.5 havuz=10.99.0.0/16 dns=fake-dns")
          .size(),
      1u);

  const auto second = enable();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(os->calls, kSwitchCalls);
  EXPECT_EQ(devicesMade(), 2u);
  EXPECT_EQ(modesSent(), (std::vector<bool>{true, true}));

  ASSERT_TRUE(disable());
  std::vector<std::string> want = kSwitchCalls;
  want.insert(want.end(), {"undo dns", "undo route"});
  EXPECT_EQ(os->calls, want);
  EXPECT_FALSE(node->TUNActive());
  EXPECT_TRUE(os->tuns[0]->closed());
  EXPECT_EQ(modesSent(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(sink->linesWith("level=INFO msg=\"quarno net Mod B (TUN) kapali\"").size(), 1u);
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->stacks.size(), 2u);  // the user-space stack made anew
    EXPECT_EQ(rec->tuns.size(), 3u);
  }
  const auto after = node->TUNStatus();
  EXPECT_EQ(after, (TUNStatus{.Pool = "10.99.0.0/16", .Resolver = "10.99.0.1", .Platform = "fake", .ServerTun = true}));
}

TEST_F(NodeTUN, DisableInUserSpaceModeSucceedsAndSendsNothing) {
  start();
  ASSERT_TRUE(disable());
  EXPECT_TRUE(os->calls.empty());
  EXPECT_TRUE(modesSent().empty());
  EXPECT_TRUE(sink->linesWith("kapali").empty());
}

TEST_F(NodeTUN, RefusalsComeBeforeAnythingIsCreated) {
  const std::string conflictText =
      "Quarno ag araligi 10.99.0.0/16 yerel arayuzlerle cakisiyor: wlan0 (10.99.3.7/16). Tam ag katmani (Mod B) "
      "baslatilmadi. Cozum: panelde Quarno Net > Ag araligi'ndan baska bir aralik secin (ornek 10.99.0.0/16; hic "
      "dugum kayitliyken degistirilebilir) veya cakisan arayuzu kapatin";
  struct row {
    const char* name;
    std::optional<registeredShape> reg;  // none: "net_registered" never came
    std::vector<IfaceAddr> addrs;
    std::string want;
  };
  const auto wlan = IfaceAddr{.Iface = "wlan0", .Addr = *wireguard::IpAddr::parse("10.99.3.7"), .Bits = 16};
  const row rows[] = {
      {"not registered", std::nullopt, {}, "wg dugumu hazir degil (sunucuya kayit bekleniyor)"},
      {"no tun",
       registeredShape{.tun = false},
       {},
       "sunucu tam ag katmanini (Mod B / wg_tun) desteklemiyor veya bu surumde kapali"},
      {"no pool", registeredShape{.pool = ""}, {}, "sunucu ag araligini (havuz) bildirmedi"},
      {"unparsable pool", registeredShape{.pool = "10.99.0.0/33"}, {}, "sunucu ag araligini (havuz) bildirmedi"},
      {"IPv6 pool", registeredShape{.pool = "fd00::/64"}, {}, "sunucu ag araligini (havuz) bildirmedi"},
      {"pool conflict", registeredShape{}, {wlan}, conflictText},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto other = detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{},
                                     testing::recordingEngine(std::make_shared<engineRecord>()));
    if (r.reg) other->HandleControl(base::Context(), "net_registered", registered(*r.reg));
    localAddrs = r.addrs;
    const auto got = run(other->EnableTUN(options));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.want);
    EXPECT_TRUE(os->calls.empty());
    EXPECT_FALSE(other->TUNActive());
    const auto st = other->TUNStatus();
    EXPECT_FALSE(st.Active);
    EXPECT_EQ(st.ServerTun, r.reg && r.reg->tun);
    other->Close();
  }
  EXPECT_TRUE(modesSent().empty());
}

TEST_F(NodeTUN, AnUnlistableComputerIsNotCheckedAndItsOwnTUNNeverConflicts) {
  start();
  localAddrs = base::fail("no interfaces");
  ASSERT_TRUE(enable());
  ASSERT_TRUE(disable());
  localAddrs = std::vector<IfaceAddr>{{.Iface = "quarno0", .Addr = *wireguard::IpAddr::parse("10.99.0.5"), .Bits = 32}};
  ASSERT_TRUE(enable());
}

TEST_F(NodeTUN, FailuresAfterTheTUNExistsLeaveUserSpaceModeAndNothingBehind) {
  start();
  os->createErr = base::Error("utun olusturulamadi: root yetkisi gerekli");
  auto got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "utun olusturulamadi: root yetkisi gerekli");
  EXPECT_EQ(os->calls, (std::vector<std::string>{"cleanup", "create quarno0 1400"}));
  os->createErr.reset();
  os->calls.clear();

  os->configureErr = base::Error("ifconfig basarisiz: busy");
  got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ag arayuzu yapilandirilamadi: ifconfig basarisiz: busy");
  EXPECT_TRUE(os->tuns.back()->closed());
  EXPECT_EQ(count("undo route"), 0u);
  EXPECT_EQ(devicesMade(), 1u);
  os->configureErr.reset();

  // The device refuses to come up on the TUN; user-space mode comes back.
  rec->failUps = 1;
  got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "wireguard cihazi TUN'a gecirilemedi: up failed");
  EXPECT_EQ(count("undo route"), 1u);
  EXPECT_TRUE(os->tuns.back()->closed());
  EXPECT_EQ(rec->stacks.size(), 2u);
  EXPECT_EQ(devicesMade(), 3u);
  EXPECT_TRUE(sink->linesWith("Mod A geri yuklenemedi").empty());
  EXPECT_FALSE(node->TUNActive());

  // Nor on the way back: the node is left without a device.
  rec->failUps = 2;
  got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(sink->linesWith("level=ERROR msg=\"Mod A geri yuklenemedi\" hata=\"up failed\"").size(), 1u);
  got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "wg dugumu hazir degil (sunucuya kayit bekleniyor)");
  EXPECT_EQ(count("undo route"), 2u);
  EXPECT_TRUE(modesSent().empty());
}

TEST_F(NodeTUN, AnUnsentReportSwitchesBackAndSaysWhy) {
  start();
  tr->failControl = true;
  const auto got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "sunucuya Mod B bildirilemedi: link down");
  EXPECT_FALSE(node->TUNActive());
  EXPECT_EQ(count("undo dns"), 1u);
  EXPECT_EQ(count("undo route"), 1u);
  EXPECT_TRUE(os->tuns.back()->closed());
}

TEST_F(NodeTUN, AFailedDNSSetupKeepsTUNModeAndOnlyTheRouteIsUndone) {
  start();
  os->dnsOK = false;
  const auto got = enable();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Active);
  EXPECT_FALSE(got->DNSOK);
  EXPECT_EQ(got->DNSMethod, "");
  EXPECT_EQ(got->DNSNote, "no resolver here");
  ASSERT_TRUE(disable());
  EXPECT_EQ(count("undo route"), 1u);
  EXPECT_EQ(count("undo dns"), 0u);
}

TEST_F(NodeTUN, AMapInTUNModeRefreshesRulesPeersAndNamesAtOnce) {
  start();
  ASSERT_TRUE(enable());
  const auto f = filter();
  ASSERT_TRUE(f);
  std::optional<base::Bytes> reply;
  EXPECT_FALSE(f->inbound(sshFromPeer()));
  EXPECT_FALSE(f->outbound(askPeerName(), reply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::replyCode(base::ByteView(*reply).subspan(vDNS::kHeadroom + 28)), 3);  // NXDOMAIN

  control("net_map", peerMap());
  EXPECT_TRUE(f->inbound(sshFromPeer()));
  EXPECT_FALSE(f->outbound(askPeerName(), reply));
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::replyCode(base::ByteView(*reply).subspan(vDNS::kHeadroom + 28)), 0);
  EXPECT_EQ(testing::replyAnswers(base::ByteView(*reply).subspan(vDNS::kHeadroom + 28)), 1u);
  EXPECT_GE(node->TUNStatus().Filter.DNSServed, 2u);
}

TEST_F(NodeTUN, ThePoolIsKeptWithoutHostBitsAndDenyInboundReachesTheFilter) {
  start({.pool = "10.99.3.7/16"});
  control("net_map", peerMap());
  EXPECT_EQ(node->TUNStatus().Pool, "10.99.0.0/16");
  EXPECT_EQ(node->TUNStatus().Resolver, "10.99.0.1");
  options.DenyInbound = true;
  const auto on = enable();
  ASSERT_TRUE(on);
  EXPECT_EQ(os->calls[2], "configure mem0 10.99.0.5 10.99.0.0/16 1400");
  EXPECT_FALSE(filter()->inbound(sshFromPeer()));  // allowed by the rules, refused as a whole
}

TEST_F(NodeTUN, TheAccessLogFollowsTheServiceUnlessTheEnvironmentSwitchesItOff) {
  const std::pair<const char*, bool> rows[] = {{nullptr, true}, {" Off ", false}, {"FALSE", false}, {"2", true}};
  for (const auto& [value, on] : rows) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) {
      ::setenv("QUARNO_NET_ACCESS_LOG", value, 1);
    } else {
      ::unsetenv("QUARNO_NET_ACCESS_LOG");
    }
    auto other =
        detail::newNodeWith(io.get_executor(), base::Logger::discard(), tr, "me", Key{}, testing::recordingEngine(rec));
    other->HandleControl(base::Context(), "net_registered", registered({.alog = true}));
    other->HandleControl(base::Context(), "net_map", peerMap());
    ASSERT_TRUE(run(other->EnableTUN(options)));
    const auto f = filter();
    EXPECT_TRUE(f->inbound(sshFromPeer()));
    EXPECT_EQ(f->DrainAccessLog().first.size(), on ? 1u : 0u);
    ASSERT_TRUE(run(other->DisableTUN()));
    // Off again with TUN mode.
    EXPECT_TRUE(f->inbound(sshFromPeer()));
    EXPECT_TRUE(f->DrainAccessLog().first.empty());
    other->Close();
    run(other->Closed());
  }
  ::unsetenv("QUARNO_NET_ACCESS_LOG");
}

TEST_F(NodeTUN, ASwitchDuringASlowDisableWaitsThenEndsWithTUNModeOn) {
  start();
  ASSERT_TRUE(enable());
  os->undoDelay = 200ms;
  auto off = spawn(node->DisableTUN());
  auto on = spawn(node->EnableTUN(options));
  ASSERT_TRUE(runUntil([&] { return off->has_value() && on->has_value(); }));
  ASSERT_TRUE(**off);
  ASSERT_TRUE(**on) << (*on)->error().text();
  EXPECT_TRUE(node->TUNActive());
  std::vector<std::string> want = kSwitchCalls;
  want.insert(want.end(), {"undo dns", "undo route"});
  want.insert(want.end(), kSwitchCalls.begin(), kSwitchCalls.end());
  EXPECT_EQ(os->calls, want);  // one route left: the second switch's
  EXPECT_EQ(modesSent(), (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(os->tuns[1]->closed());
}

TEST_F(NodeTUN, AMapDuringASlowConfigureIsInForceAfterTheSwitch) {
  start();
  os->configureDelay = 200ms;
  auto on = spawn(node->EnableTUN(options));
  ASSERT_TRUE(runUntil([&] { return count("configure mem0 10.99.0.5 10.99.0.0/16 1400") == 1; }));
  control("net_map", peerMap());  // the read loop is not held up by the switch
  EXPECT_FALSE(on->has_value());
  ASSERT_TRUE(runUntil([&] { return on->has_value(); }));
  ASSERT_TRUE(**on);
  EXPECT_TRUE(filter()->inbound(sshFromPeer()));
}

TEST_F(NodeTUN, CloseDuringASlowConfigureLeavesNoUndoUnrun) {
  start();
  os->configureDelay = 200ms;
  auto on = spawn(node->EnableTUN(options));
  ASSERT_TRUE(runUntil([&] { return count("configure mem0 10.99.0.5 10.99.0.0/16 1400") == 1; }));
  node->Close();
  auto closed = spawn(node->Closed());
  ASSERT_TRUE(runUntil([&] { return *closed; }));
  // Closed waited for the switch, which took its own steps back.
  ASSERT_TRUE(on->has_value());
  ASSERT_FALSE(**on);
  EXPECT_EQ((*on)->error().text(), "wg dugumu hazir degil (sunucuya kayit bekleniyor)");
  EXPECT_EQ(count("undo route"), 1u);
  EXPECT_EQ(count("dns 10.99.0.1 quarno.internal"), 0u);
  EXPECT_TRUE(os->tuns.back()->closed());
  EXPECT_TRUE(modesSent().empty());
  EXPECT_FALSE(node->TUNActive());
}

TEST_F(NodeTUN, CloseDuringASlowDNSSetupTakesTheNamesBackToo) {
  start();
  os->dnsDelay = 200ms;
  auto on = spawn(node->EnableTUN(options));
  ASSERT_TRUE(runUntil([&] { return count("dns 10.99.0.1 quarno.internal") == 1; }));
  node->Close();
  run(node->Closed());
  ASSERT_TRUE(on->has_value());
  ASSERT_FALSE(**on);
  EXPECT_EQ((*on)->error().text(), "wg dugumu hazir degil (sunucuya kayit bekleniyor)");
  EXPECT_EQ(count("undo route"), 1u);  // by the close
  EXPECT_EQ(count("undo dns"), 1u);    // by the switch, which met the closed node
  EXPECT_TRUE(modesSent().empty());
}

TEST_F(NodeTUN, CloseInTUNModeUndoesInOrderAfterTheDeviceAndSendsNothing) {
  start();
  ASSERT_TRUE(enable());
  os->undoDelay = 100ms;
  node->Close();
  EXPECT_TRUE(os->tuns[0]->closed());  // the device went first
  EXPECT_EQ(count("undo route"), 0u);  // the undo is awaited, not run by Close
  run(node->Closed());
  std::vector<std::string> want = kSwitchCalls;
  want.insert(want.end(), {"undo dns", "undo route"});
  EXPECT_EQ(os->calls, want);
  EXPECT_EQ(modesSent(), (std::vector<bool>{true}));
  ASSERT_TRUE(disable());  // closed: nothing left to do
  EXPECT_EQ(modesSent(), (std::vector<bool>{true}));
}

TEST_F(NodeTUN, SwitchesAreAwaitableFromAnotherExecutor) {
  start();
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  std::promise<std::pair<bool, bool>> ended;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        const auto on = co_await node->EnableTUN(options);
        const auto off = co_await node->DisableTUN();
        ended.set_value({on.has_value() && off.has_value(), otherThread.get_id() == std::this_thread::get_id()});
      },
      asio::detached);
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), std::make_pair(true, true));
  guard.reset();
  otherThread.join();
  EXPECT_EQ(modesSent(), (std::vector<bool>{true, false}));
  EXPECT_EQ(count("undo route"), 1u);
}

TEST_F(NodeTUN, DialsGoThroughTheSystemInTUNMode) {
  start();
  auto listener = run(netstack::osListen("tcp", "127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const auto where = (*listener)->Addr().text();
  // The recording engine makes no user-space stack to dial through.
  auto before = run(node->DialContext(base::Context(), "tcp", where));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "wg dugumu hazir degil");
  ASSERT_TRUE(enable());
  auto conn = run(node->DialContext(base::Context(), "tcp", where));
  ASSERT_TRUE(conn) << conn.error().text();
  (void)run((*conn)->Close());
  (void)run((*listener)->Close());
}

TEST(ResolverFor, IsTheNetworkAddressPlusOne) {
  const std::pair<const char*, const char*> rows[] = {
      {"10.99.0.0/16", "10.99.0.1"}, {"10.99.3.7/16", "10.99.0.1"},   {"192.168.7.128/25", "192.168.7.129"},
      {"10.0.0.0/8", "10.0.0.1"},    {"100.64.0.0/10", "100.64.0.1"},
  };
  for (const auto& [pool, want] : rows) {
    SCOPED_TRACE(pool);
    EXPECT_EQ(ResolverFor(*wireguard::Prefix::parse(pool)).to_string(), want);
  }
}

}  // namespace
}  // namespace wgnet
