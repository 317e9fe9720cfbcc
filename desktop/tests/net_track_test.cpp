// The tracker of what the user created through the embedded agent, and its
// re-application after a reconnect, against a scripted controller and a
// clock that only moves when the re-application pauses.
#include "net/net_track.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "i18n/i18n.hpp"

namespace desktop {
namespace {

using localctl::ShareInfo;
using localctl::ShareSpec;
const std::string kUnavailable = "bu istemcide Quarno Net etkin degil";

ShareInfo info(std::string name, std::int64_t port, std::string proto) {
  ShareInfo s;
  s.ID = name;
  s.Name = std::move(name);
  s.Port = port;
  s.Proto = std::move(proto);
  return s;
}

class fakeNet : public localctl::NetController {
 public:
  // Each ShareList answers the next of `lists` (the last one repeats).
  std::deque<base::Result<std::vector<ShareInfo>>> lists{std::vector<ShareInfo>{}};
  int openFailures = 0;  // the first AccessOpen calls that fail
  std::string openError = "dinlenemedi: address already in use";
  std::optional<std::string> createError;
  std::function<void()> onCreate;

  std::vector<ShareSpec> created;
  std::vector<std::string> opened;  // local addresses asked for
  int listCalls = 0;

  boost::asio::awaitable<base::Result<void>> AccessClose(std::string) override { co_return base::Result<void>(); }
  boost::asio::awaitable<base::Result<std::string>> AccessOpen(base::Context, std::string, std::string local) override {
    opened.push_back(local);
    if (openFailures > 0) {
      --openFailures;
      co_return base::fail(openError);
    }
    co_return local;
  }
  boost::asio::awaitable<base::Result<ShareInfo>> ShareCreate(base::Context, ShareSpec spec) override {
    created.push_back(spec);
    if (onCreate) onCreate();
    if (createError) co_return base::fail(*createError);
    co_return info("new", spec.Port, spec.Proto);
  }
  boost::asio::awaitable<base::Result<ShareInfo>> ShareDelete(base::Context, std::string) override {
    co_return base::fail("unused");
  }
  boost::asio::awaitable<base::Result<std::vector<ShareInfo>>> ShareList() override {
    ++listCalls;
    auto r = lists.front();
    if (lists.size() > 1) lists.pop_front();
    co_return r;
  }
};

class readyNet : public fakeNet, public netReadier {
 public:
  std::optional<std::string> readyError;
  boost::asio::awaitable<base::Result<void>> NetWaitReady(base::Context) override {
    if (readyError) co_return base::fail(*readyError);
    co_return base::Result<void>();
  }
};

class NetTrackTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::Set("en"); }

  void reapply(
      localctl::NetController& ctl, std::function<bool()> isCurrent = [] { return true; }) {
    const netClock clock{.now = [this] { return now; },
                         .sleep =
                             [this](const base::Context&, std::chrono::milliseconds d) {
                               pauses.push_back(d);
                               now = now.add(d);
                               return true;
                             }};
    nt.reapply(base::Context::background(), ctl, isCurrent, log, clock, t);
  }
  std::vector<std::string> logged(std::string_view msg) { return sink->linesWith(msg); }

  netTrack nt;
  Timings t;
  base::Time now = base::Time::fromUnix(1'800'000'000);
  std::vector<std::chrono::milliseconds> pauses;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger log{base::LoggerOptions{.sink = sink}};
};

ShareSpec spec(std::string name, std::int64_t port, std::string proto = "tcp") {
  return {.Name = std::move(name), .Port = port, .Proto = std::move(proto), .To = {{"device", "nas"}}};
}
ShareInfo listedShare(std::int64_t port, std::string proto = "tcp") { return info("x", port, std::move(proto)); }

TEST_F(NetTrackTest, ASharesIdentityIsItsPortAndProtocol) {
  nt.addShare(spec("old", 5432, ""), std::nullopt);
  nt.addShare(spec("new", 5432, "tcp"), std::nullopt);  // empty counts as tcp
  nt.addShare(spec("dns", 5432, "udp"), std::nullopt);
  auto shares = nt.shares();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].spec.Name, "new");
  EXPECT_EQ(shares[1].spec.Name, "dns");
  nt.removeShare(5432, "");
  ASSERT_EQ(nt.shares().size(), 1u);
  EXPECT_EQ(nt.shares()[0].spec.Proto, "udp");
}

TEST_F(NetTrackTest, AShareSeenAndThenGoneInOneConnectionIsDropped) {
  nt.bumpEpoch();
  nt.addShare(spec("db", 5432), std::nullopt);
  nt.addShare(spec("web", 80), std::nullopt);
  nt.observe({listedShare(5432), listedShare(80)});
  nt.observe({listedShare(80)});  // db deleted elsewhere
  auto shares = nt.shares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].spec.Name, "web");

  // After a reconnect, a share not yet back stays until it is re-created.
  nt.bumpEpoch();
  nt.observe({});
  EXPECT_EQ(nt.shares().size(), 1u);
}

TEST_F(NetTrackTest, ReapplyRecreatesMissingSharesWithTheTimeLeft) {
  nt.addShare(spec("listed", 80), std::nullopt);
  nt.addShare(spec("gone", 5432), std::nullopt);  // deleted while disconnected
  nt.addShare(spec("short", 8080), now.add(std::chrono::seconds(30)));
  nt.addShare(spec("nearly", 8081), now.add(std::chrono::milliseconds(300)));
  nt.addShare(spec("expired", 9000), now.add(std::chrono::seconds(-1)));
  fakeNet net;
  net.lists = {std::vector<ShareInfo>{listedShare(80, "")}};
  reapply(net);

  ASSERT_EQ(net.created.size(), 3u);
  EXPECT_EQ(net.created[0].Name, "gone");
  EXPECT_EQ(net.created[0].ExpiresSec, 0);
  EXPECT_EQ(net.created[1].Name, "short");
  EXPECT_EQ(net.created[1].ExpiresSec, 30);
  EXPECT_EQ(net.created[2].ExpiresSec, 1);  // under a second left: at least one
  std::vector<std::string> names;
  for (const auto& w : nt.shares()) names.push_back(w.spec.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"listed", "gone", "short", "nearly"}));
}

TEST_F(NetTrackTest, AFailedRecreationIsLoggedAndShownUntilTheShareIsSeen) {
  nt.addShare(spec("db", 5432), std::nullopt);
  fakeNet net;
  net.createError = "paylasim reddedildi";
  reapply(net);
  ASSERT_EQ(logged("quarno net: gecici paylasim yeniden kurulamadi").size(), 1u);
  const std::string line = logged("quarno net: gecici paylasim yeniden kurulamadi")[0];
  EXPECT_NE(line.find("ad=db"), std::string::npos) << line;
  EXPECT_NE(line.find("port=5432"), std::string::npos) << line;
  EXPECT_EQ(nt.warnings(), (std::vector<std::string>{"db (5432/tcp): paylasim reddedildi"}));
  nt.observe({listedShare(5432)});
  EXPECT_TRUE(nt.warnings().empty());
}

TEST_F(NetTrackTest, ATakenPortGetsFiveTriesThenItsErrorAndALaterSuccessClearsIt) {
  nt.addBind("db", "127.0.0.1:5432", "embedded");
  fakeNet net;
  net.openFailures = 5;
  reapply(net);
  EXPECT_EQ(net.opened.size(), 5u);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, t.NetRebindPause));
  ASSERT_EQ(nt.bindRows("embedded").size(), 1u);
  EXPECT_EQ(nt.bindRows("embedded")[0].err, "dinlenemedi: address already in use");
  const auto lines = logged("quarno net: yerel erisim yeniden acilamadi");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("hedef=db"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("adres=127.0.0.1:5432"), std::string::npos) << lines[0];

  pauses.clear();
  net.openFailures = 1;
  reapply(net);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_EQ(nt.bindRows("embedded")[0].err, "");
}

TEST_F(NetTrackTest, ServiceListenersAreNeverReopened) {
  nt.addBind("db", "127.0.0.1:5432", "service");
  fakeNet net;
  reapply(net);
  EXPECT_TRUE(net.opened.empty());
  EXPECT_EQ(net.listCalls, 0);  // nothing to do: not even a list
}

TEST_F(NetTrackTest, AReplacedAgentStopsTheReapplication) {
  nt.addShare(spec("a", 1001), std::nullopt);
  nt.addShare(spec("b", 1002), std::nullopt);
  nt.addBind("db", "127.0.0.1:5432", "embedded");
  fakeNet net;
  bool current = true;
  net.onCreate = [&] { current = false; };
  reapply(net, [&] { return current; });
  EXPECT_EQ(net.created.size(), 1u);
  EXPECT_TRUE(net.opened.empty());
}

TEST_F(NetTrackTest, TheMissingNetworkIsWaitedForOtherListErrorsEndIt) {
  nt.addShare(spec("db", 5432), std::nullopt);
  fakeNet net;
  net.lists = {base::fail(kUnavailable), base::fail("x: " + kUnavailable), std::vector<ShareInfo>{}};
  reapply(net);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, t.NetUnavailableRetry));
  EXPECT_EQ(net.created.size(), 1u);

  // The agent replaced during the wait: no further look.
  fakeNet waiting;
  waiting.lists = {base::fail(kUnavailable)};
  reapply(waiting, [] { return false; });
  EXPECT_EQ(waiting.listCalls, 1);

  fakeNet broken;
  broken.lists = {base::fail("soket kapandi")};
  reapply(broken);
  EXPECT_TRUE(broken.created.empty());
  EXPECT_EQ(logged("quarno net: paylasimlar okunamadi").size(), 1u);
}

TEST_F(NetTrackTest, ANodeThatDoesNotGetReadyEndsItAndAReadyOneIsListedAgain) {
  nt.addShare(spec("db", 5432), std::nullopt);
  readyNet late;
  late.readyError = "context deadline exceeded";
  reapply(late);
  EXPECT_TRUE(late.created.empty());
  EXPECT_EQ(logged("quarno net: dugum hazir olmadi").size(), 1u);

  // Once ready, the second list is the one used: the share came back meanwhile.
  readyNet ready;
  ready.lists = {std::vector<ShareInfo>{}, std::vector<ShareInfo>{listedShare(5432)}};
  reapply(ready);
  EXPECT_EQ(ready.listCalls, 2);
  EXPECT_TRUE(ready.created.empty());
}

TEST_F(NetTrackTest, BindsAreKeptByLocalAddressPerMode) {
  nt.addBind("db", "127.0.0.1:5432", "embedded");
  nt.addBind("web", "127.0.0.1:8080", "service");
  nt.setBindErr("127.0.0.1:5432", "busy");
  nt.addBind("db2", "127.0.0.1:5432", "embedded");  // same address: replaced, error cleared
  auto rows = nt.bindRows("embedded");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "db2");
  EXPECT_EQ(rows[0].err, "");
  EXPECT_TRUE(nt.hasBind("127.0.0.1:8080"));
  nt.clear();
  EXPECT_FALSE(nt.hasBind("127.0.0.1:8080"));
}

}  // namespace
}  // namespace desktop
