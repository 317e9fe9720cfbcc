#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "settings/settings_state.hpp"

namespace {

using agent::Caps;
using agent::settingsState;
using namespace std::chrono_literals;

constexpr std::string_view terminalIgnored =
    "uzak ayar terminal izni acmak istedi ama yerel olarak kapali; YOK SAYILDI";

struct SettingsTest : ::testing::Test {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::LevelVar> level = std::make_shared<base::LevelVar>(base::Level::Info);
  base::Logger log{base::LoggerOptions{.sink = sink, .level = level, .clock = [] { return base::Time(); }}};

  settingsState make(agent::settingsOptions o = {}) {
    if (!o.levelVar) o.levelVar = level;
    return settingsState::make(o);
  }
  static protocol::AgentSettings decode(std::string_view json) {
    protocol::AgentSettings s;
    auto r = base::json::decode(json, s);
    EXPECT_TRUE(r) << r.error().text();
    return s;
  }
  std::size_t count(std::string_view part) const { return sink->linesWith(part).size(); }
};

TEST_F(SettingsTest, StartsFromTheLocalSwitches) {
  auto s = make({.noTerminal = true, .noScreen = false, .noAutoUpdate = true});
  EXPECT_EQ(s.snapshot(), (Caps{.TerminalCap = false, .ScreenCap = true, .TerminalEff = false, .ScreenEff = true}));
  EXPECT_FALSE(s.terminalAllowed());
  EXPECT_TRUE(s.screenAllowed());
  EXPECT_FALSE(s.autoUpdateEnabled());
  EXPECT_EQ(s.maxBackoffOr(60s), 60s);
  EXPECT_EQ(s.metricsEveryOr(10s), 10s);
}

TEST_F(SettingsTest, TheServiceCannotExceedALocalCeilingAndIsToldEveryTime) {
  auto s = make({.noTerminal = true});
  s.apply(decode(R"({"allow_terminal":true})"), log);
  s.apply(decode(R"({"allow_terminal":true})"), log);
  EXPECT_FALSE(s.terminalAllowed());
  EXPECT_EQ(count(terminalIgnored), 2u);
  EXPECT_EQ(count("uzak ayar: terminal izni"), 0u);
  EXPECT_EQ(sink->linesWith(terminalIgnored)[0], std::string("level=WARN msg=\"") + std::string(terminalIgnored) + "\"\n");

  // The service's word is kept: raising the ceiling now lets it through.
  auto change = s.setCaps(true, std::nullopt, log);
  EXPECT_TRUE(change.caps.TerminalEff);
  EXPECT_FALSE(change.terminalRevoked);
}

TEST_F(SettingsTest, ARaisedCeilingRestoresWhatTheServiceLastSaid) {
  auto s = make();
  s.apply(decode(R"({"allow_terminal":false})"), log);
  EXPECT_FALSE(s.terminalAllowed());
  EXPECT_EQ(sink->linesWith("uzak ayar: terminal izni"),
            std::vector<std::string>{"level=INFO msg=\"uzak ayar: terminal izni\" izin=false\n"});

  auto lowered = s.setCaps(false, std::nullopt, log);
  EXPECT_FALSE(lowered.terminalRevoked);  // it was already off
  auto raised = s.setCaps(true, std::nullopt, log);
  EXPECT_FALSE(raised.caps.TerminalEff);
  EXPECT_TRUE(raised.caps.TerminalCap);
  EXPECT_EQ(sink->linesWith("yerel komut: terminal tavani degisti").back(),
            "level=WARN msg=\"yerel komut: terminal tavani degisti\" tavan=true etkin=false\n");

  s.apply(decode(R"({"allow_terminal":true})"), log);
  EXPECT_TRUE(s.terminalAllowed());
  // An unchanged value logs nothing new.
  s.apply(decode(R"({"allow_terminal":true})"), log);
  EXPECT_EQ(count("uzak ayar: terminal izni"), 2u);
}

TEST_F(SettingsTest, CeilingChangesReportOnlyRealRevocations) {
  auto s = make();
  auto lowered = s.setCaps(std::nullopt, false, log);
  EXPECT_TRUE(lowered.screenRevoked);
  EXPECT_FALSE(lowered.terminalRevoked);
  EXPECT_EQ(lowered.caps, (Caps{.TerminalCap = true, .ScreenCap = false, .TerminalEff = true, .ScreenEff = false}));
  auto raised = s.setCaps(std::nullopt, true, log);
  EXPECT_FALSE(raised.screenRevoked);
  EXPECT_TRUE(raised.caps.ScreenEff);
  EXPECT_EQ(count("yerel komut: ekran tavani degisti"), 2u);
  EXPECT_EQ(count("yerel komut: terminal tavani degisti"), 0u);

  // A screen ceiling off ignores the service, with the screen's own warning.
  s.setCaps(false, false, log);
  s.apply(decode(R"({"allow_screen":true,"allow_terminal":false})"), log);
  EXPECT_FALSE(s.screenAllowed());
  EXPECT_EQ(count("uzak ayar ekran izni acmak istedi ama yerel olarak kapali; YOK SAYILDI"), 1u);
  EXPECT_EQ(count(terminalIgnored), 0u);  // false asks for nothing
}

TEST_F(SettingsTest, IntervalsKeepTheirValueOnZeroOrLessAndTheBackoffMaximumStaysWithinAnHour) {
  auto s = make();
  struct Step {
    const char* json;
    base::Duration metrics;
    base::Duration backoff;
  };
  const std::vector<Step> steps = {
      {R"({"metrics_interval_sec":30,"reconnect_max_backoff_sec":5})", 30s, 5s},
      {R"({"metrics_interval_sec":0,"reconnect_max_backoff_sec":0})", 30s, 5s},
      {R"({"metrics_interval_sec":-7,"reconnect_max_backoff_sec":-1})", 30s, 5s},
      {R"({})", 30s, 5s},
      {R"({"reconnect_max_backoff_sec":3600})", 30s, 1h},
      {R"({"reconnect_max_backoff_sec":3601})", 30s, 1h},
      {R"({"reconnect_max_backoff_sec":9223372036854775807})", 30s, 1h},
  };
  for (const auto& step : steps) {
    s.apply(decode(step.json), log);
    EXPECT_EQ(s.metricsEveryOr(10s), step.metrics) << step.json;
    EXPECT_EQ(s.maxBackoffOr(60s), step.backoff) << step.json;
  }
  s.apply(std::optional<protocol::AgentSettings>(), log);  // an ack without settings
  EXPECT_EQ(s.maxBackoffOr(60s), 1h);
}

TEST_F(SettingsTest, AutoUpdateFollowsThePresentFlag) {
  auto s = make();
  EXPECT_TRUE(s.autoUpdateEnabled());
  s.apply(decode(R"({"auto_update":false})"), log);
  EXPECT_FALSE(s.autoUpdateEnabled());
  s.apply(decode(R"({"log_level":"info"})"), log);
  EXPECT_FALSE(s.autoUpdateEnabled());
  s.apply(decode(R"({"auto_update":true})"), log);
  EXPECT_TRUE(s.autoUpdateEnabled());
}

TEST_F(SettingsTest, LogLevelSwitchesOnceAndIgnoresWhatNamesNoLevel) {
  auto s = make();
  s.apply(decode(R"({"log_level":"DEBUG"})"), log);
  EXPECT_EQ(level->level(), base::Level::Debug);
  EXPECT_EQ(sink->linesWith("uzak ayar: log seviyesi"),
            std::vector<std::string>{"level=INFO msg=\"uzak ayar: log seviyesi\" seviye=DEBUG\n"});
  s.apply(decode(R"({"log_level":"DEBUG"})"), log);
  EXPECT_EQ(count("uzak ayar: log seviyesi"), 1u);

  s.apply(decode(R"({"log_level":"warn+2"})"), log);
  EXPECT_EQ(static_cast<int>(level->level()), static_cast<int>(base::Level::Warn) + 2);

  const auto before = sink->lines().size();
  s.apply(decode(R"({"log_level":"loud"})"), log);
  s.apply(decode(R"({"log_level":"loud"})"), log);
  s.apply(decode(R"({"log_level":""})"), log);
  EXPECT_EQ(sink->lines().size(), before);
  EXPECT_EQ(static_cast<int>(level->level()), static_cast<int>(base::Level::Warn) + 2);
  EXPECT_EQ(s.logLevel(), "loud");
}

TEST_F(SettingsTest, CachedMetricsAreReusedWithinTheInterval) {
  auto s = make();
  int collected = 0;
  auto collect = [&] {
    auto m = std::make_unique<protocol::Metrics>();
    m->CPUPercent = ++collected;
    return m;
  };
  const auto t0 = base::Time::fromUnix(1'700'000'000);
  auto first = s.cachedMetrics(t0, collect);
  auto second = s.cachedMetrics(t0.add(9s), collect);
  EXPECT_EQ(first, second);
  EXPECT_EQ(collected, 1);
  auto third = s.cachedMetrics(t0.add(10s), collect);
  EXPECT_EQ(third->CPUPercent, 2);

  s.apply(decode(R"({"metrics_interval_sec":30})"), log);
  EXPECT_EQ(s.cachedMetrics(t0.add(39s), collect), third);
  EXPECT_EQ(s.cachedMetrics(t0.add(40s), collect)->CPUPercent, 3);
}

TEST_F(SettingsTest, AMissingStateAnswersDefaults) {
  settingsState missing;
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.snapshot(), Caps{});
  EXPECT_EQ(missing.setCaps(true, true, log).caps, Caps{});
  missing.apply(decode(R"({"allow_terminal":true,"log_level":"debug"})"), log);
  EXPECT_FALSE(missing.terminalAllowed());
  EXPECT_FALSE(missing.screenAllowed());
  EXPECT_FALSE(missing.autoUpdateEnabled());
  EXPECT_EQ(missing.maxBackoffOr(60s), 60s);
  EXPECT_EQ(missing.metricsEveryOr(10s), 10s);
  EXPECT_EQ(level->level(), base::Level::Info);
  int collected = 0;
  auto collect = [&] {
    ++collected;
    return std::make_unique<protocol::Metrics>();
  };
  missing.cachedMetrics(base::Time::fromUnix(1), collect);
  missing.cachedMetrics(base::Time::fromUnix(1), collect);
  EXPECT_EQ(collected, 2);
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(SettingsTest, WithoutALevelHolderTheLevelIsOnlyRemembered) {
  auto s = settingsState::make({});
  s.apply(decode(R"({"log_level":"debug"})"), log);
  EXPECT_EQ(s.logLevel(), "debug");
  EXPECT_EQ(level->level(), base::Level::Info);
  EXPECT_EQ(count("uzak ayar: log seviyesi"), 0u);
}

TEST(AgentSettingsRecord, AbsentFieldsStayOffTheWireAndFalseIsKept) {
  EXPECT_EQ(base::json::encode(protocol::AgentSettings{}).value(), "{}");
  protocol::AgentSettings s;
  s.AllowTerminal = false;
  s.MetricsIntervalSec = 30;
  s.LogLevel = "debug";
  EXPECT_EQ(base::json::encode(s).value(), R"({"allow_terminal":false,"metrics_interval_sec":30,"log_level":"debug"})");
  protocol::AgentSettings back;
  ASSERT_TRUE(base::json::decode(R"({"Allow_Screen":false,"reconnect_max_backoff_sec":5,"extra":1})", back));
  EXPECT_EQ(back.AllowScreen, false);
  EXPECT_FALSE(back.AllowTerminal.has_value());
  EXPECT_EQ(back.ReconnectMaxBackoffSec, 5);
}

// Writers and readers from several threads at once (run under TSan).
TEST_F(SettingsTest, ConcurrentUseIsSafe) {
  auto s = make();
  auto quiet = base::Logger::discard();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) s.apply(decode(i % 2 ? R"({"allow_screen":true})" : R"({"allow_screen":false})"), quiet);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) s.setCaps(i % 3 != 0, i % 2 == 0, quiet);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      (void)s.snapshot();
      (void)s.screenAllowed();
      (void)s.cachedMetrics(base::Time::fromUnix(i), [] { return std::make_unique<protocol::Metrics>(); });
    }
  });
  for (auto& t : threads) t.join();
  const auto caps = s.snapshot();
  EXPECT_LE(caps.ScreenEff, caps.ScreenCap);
  EXPECT_LE(caps.TerminalEff, caps.TerminalCap);
}

}  // namespace
