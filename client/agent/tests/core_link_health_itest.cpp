// Keeping the link honest: the keepalive that drops a link whose service no
// longer answers, and the network watch that renews the link when the
// computer's addresses change.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "core_itest_util.hpp"

namespace agent::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service stops answering (a stopped process looks the same from here):
// the keepalive gives up after one ping's wait, says why, and the next status
// and the attempt's end carry that reason.
TEST(AgentLinkHealth, AnUnansweredKeepaliveEndsTheLinkWithItsReason) {
  auto o = pinnedOptions();
  o.timings.KeepaliveEvery = 100ms;
  o.timings.KeepaliveWait = 1s;
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);
  // Answered pings keep the link up.
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 500ms));

  ASSERT_TRUE(l.conn->freeze());
  auto st = l.agent->awaitState(StateReconnecting, 5s);
  ASSERT_TRUE(st);
  EXPECT_THAT(st->Message, StartsWith("bağlantı koptu (sunucu keepalive'a yanıt vermedi), "));
  const auto warned = l.agent->logLinesWith("keepalive yanitsiz, baglanti kapatiliyor");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("ping: context deadline exceeded"));
  ASSERT_TRUE(l.agent->awaitLog("baglanti koptu, yeniden denenecek"));
  const auto ended = l.agent->logLinesWith("baglanti koptu, yeniden denenecek");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0], HasSubstr("keepalive yanitsiz: ping: context deadline exceeded"));
  // The service's next link is a fresh one, and answered.
  EXPECT_TRUE(l.agent->awaitState(StateConnected, 5s));
}

// Between attempts there is no link to renew: the change wakes the loop,
// which says so and tries again at once, from the first back-off step.
TEST(AgentLinkHealth, AnAddressChangeBetweenAttemptsWakesTheLoopAndSaysSo) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  srv->forceStatus(503, 1000);
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto o = optionsFor(*srv);
  o.timings.BackoffStart = 5s;
  o.timings.BackoffMax = 60s;
  o.timings.NetWatchTick = 20ms;
  o.timings.Random = [](std::uint64_t) { return std::uint64_t{0}; };
  o.timings.LocalIPs = [moved] { return std::vector<std::string>{moved->load() ? "192.0.2.7" : "192.0.2.6"}; };
  runningAgent a(std::move(o));
  ASSERT_TRUE(a.awaitState(StateReconnecting));
  EXPECT_TRUE(a.logLinesWith("ag degisikligi").empty());

  const auto changed = std::chrono::steady_clock::now();
  moved->store(true);
  ASSERT_TRUE(a.awaitState(StateReconnecting, 3s)) << "the second attempt waited out its back-off";
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  EXPECT_EQ(a.logLinesWith("ag degisikligi, hemen yeniden baglaniliyor").size(), 1u);
  const auto waits = a.awaitWaits(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], 5s) << "the step starts again from the first";
}

// With a link, an address change is told to the service and the link must
// answer a ping within NetChangePing; one that no longer answers is renewed
// at once.
TEST(AgentLinkHealth, AnAddressChangeRenewsALinkThatNoLongerAnswers) {
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto o = pinnedOptions();
  o.timings.NetWatchTick = 20ms;
  o.timings.NetChangePing = 300ms;
  o.timings.LocalIPs = [moved] { return std::vector<std::string>{moved->load() ? "192.0.2.7" : "192.0.2.6"}; };
  auto l = connectAgent(std::move(o));
  ASSERT_TRUE(l.conn);

  ASSERT_TRUE(l.conn->freeze());
  moved->store(true);
  auto update = awaitRecord<protocol::DeviceUpdate>(*l.conn, "device_update", 5000ms);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->IPs, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(l.agent->awaitLog("ag degisti ve baglanti yanit vermiyor, yenileniyor", 3s));
  EXPECT_TRUE(l.agent->awaitState(StateReconnecting, 3s));
  EXPECT_TRUE(l.agent->awaitState(StateConnected, 3s));
}

// Real clocks shifted by what a test says, so that a pause of the computer
// can be played without waiting for it; counts the watch's readings.
struct shiftedClocks {
  std::atomic<std::int64_t> wallNs{0}, monoNs{0};
  std::atomic<int> reads{0};

  void shift(base::Duration wall, base::Duration mono) {
    wallNs += wall.count();
    monoNs += mono.count();
  }
  // Waits for the next reading, so that a shift lands right after a tick.
  bool awaitRead(std::chrono::milliseconds timeout = 5s) {
    const int seen = reads.load();
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (reads.load() == seen) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static std::shared_ptr<shiftedClocks> install(Timings& t) {
    auto c = std::make_shared<shiftedClocks>();
    t.Clock = [c] {
      Timings::ClockReading r{base::Time::now().add(base::Duration(c->wallNs.load())),
                              std::chrono::steady_clock::now() + base::Duration(c->monoNs.load())};
      // Counted once the reading is taken: a shift made as soon as the count
      // moves must land in the next reading, never in this one.
      ++c->reads;
      return r;
    };
    return c;
  }
};

// An agent whose watch ticks every `tick`, connected, right after a tick.
struct pausable {
  explicit pausable(base::Duration tick) {
    auto o = pinnedOptions();
    o.timings.NetWatchTick = tick;
    clocks = shiftedClocks::install(o.timings);
    l = connectAgent(std::move(o));
  }
  bool ready() { return l.conn && clocks->awaitRead(); }
  std::shared_ptr<shiftedClocks> clocks;
  linked l;
};

// A pause renews a link that may have died meanwhile: a wall clock that ran a
// minute ahead of the monotonic one (the computer slept), or a tick late by
// more than 20 s on both (a stalled process). A shorter stall is no pause.
TEST(AgentLinkHealth, APauseRenewsTheLink) {
  const struct {
    std::string name;
    base::Duration wall, mono;
    bool renews;
    std::string_view sure;
  } cases[] = {
      {"sleep of a minute", 60s, 0s, true, "1m0s"},
      {"stall of 25 s", 25s, 25s, true, "25s"},
      {"stall of 15 s", 15s, 15s, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pausable p(100ms);
    ASSERT_TRUE(p.ready());
    auto& l = p.l;
    p.clocks->shift(c.wall, c.mono);
    if (!c.renews) {
      EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 500ms));
      EXPECT_TRUE(l.agent->logLinesWith("uyanma").empty());
      continue;
    }
    ASSERT_TRUE(l.agent->awaitLog("uyanma / duraksama algilandi, baglanti yenileniyor"));
    EXPECT_THAT(l.agent->logLinesWith("baglanti yenileniyor")[0], HasSubstr(std::string(c.sure)));
    EXPECT_TRUE(l.agent->awaitState(StateReconnecting, 2s));
    EXPECT_TRUE(l.agent->awaitState(StateConnected, 2s));
  }
}

// A link set up after the pause began (later than the last tick before it
// plus 6 s) has nothing to renew.
TEST(AgentLinkHealth, ALinkMadeAfterThePauseIsKept) {
  // The new link must be up before the watch's next tick: a tick of 3 s
  // leaves a loaded machine time for the reconnect.
  pausable p(3s);
  ASSERT_TRUE(p.ready());
  auto& l = p.l;
  // Woken a minute later, the link was renewed before the watch's next tick.
  p.clocks->shift(60s, 0s);
  ASSERT_TRUE(l.conn->drop());
  ASSERT_TRUE(l.agent->awaitState(StateReconnecting, 2s));
  ASSERT_TRUE(l.agent->awaitState(StateConnected, 2s));
  ASSERT_TRUE(l.agent->awaitLog("baglanti uyanmadan sonra kurulmus, korunuyor", 5s));
  EXPECT_TRUE(l.agent->logLinesWith("baglanti yenileniyor").empty());
  EXPECT_FALSE(l.agent->awaitState(StateReconnecting, 300ms));
}

}  // namespace
}  // namespace agent::testing
