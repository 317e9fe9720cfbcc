#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/duration.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T06:17:09.123999999+03:00
const Time kFixed = Time::fromUnix(1797391029, 123'999'999, 3 * 3600);

struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log;
  explicit Captured(Time at = kFixed, LoggerOptions options = {}) {
    options.sink = sink;
    options.clock = [at] { return at; };
    log = Logger(std::move(options));
  }
  std::string only() const {
    auto lines = sink->lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.back();
  }
};

TEST(Log, LineLooksLikeSlogTextHandler) {
  Captured c;
  c.log.info("baglanti kuruldu", "hata", Error("dial tcp: refused"), "sure", 1500ms);
  EXPECT_EQ(c.only(),
            "time=2026-12-16T06:17:09.123+03:00 level=INFO msg=\"baglanti kuruldu\" hata=\"dial tcp: refused\" sure=1.5s\n");
}

TEST(Log, TimeHasExactlyThreeTruncatedDecimals) {
  const struct {
    Time at;
    const char* want;
  } cases[] = {
      {Time::fromUnix(1797391029, 0, 0), "time=2026-12-16T03:17:09.000Z "},
      {Time::fromUnix(1797391029, 999'999'999, 0), "time=2026-12-16T03:17:09.999Z "},
      {Time::fromUnix(1797391029, 5'000'000, -(5 * 3600 + 30 * 60)), "time=2026-12-15T21:47:09.005-05:30 "},
  };
  for (const auto& tc : cases) {
    Captured c(tc.at);
    c.log.warn("x");
    EXPECT_EQ(c.only().substr(0, std::string_view(tc.want).size()), tc.want);
  }
  Captured zero{Time()};
  zero.log.error("x");
  EXPECT_EQ(zero.only(), "level=ERROR msg=x\n") << "a zero clock leaves the time out, as slog does";
}

TEST(Log, ValuesAreWrittenAndQuotedAsSlogDoes) {
  const std::uint8_t raw[] = {'a', 0, 'b'};
  const std::span<const std::uint8_t> bytes(raw);
  const Time at = Time::fromUnix(0, 0, 0);
  const Error refused("refused");  // values are references: they must outlive the table
  const struct {
    LogValue value;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"iki kelime", "\"iki kelime\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"C:\\yol", "C:\\yol"},
      {"ğüş", "ğüş"},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {std::string_view("\xff"), "\"\\xff\""},
      {"del\x7f", "del\x7f"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {0.000001, "1e-06"},
      {100000.0, "100000"},
      {true, "true"},
      {Duration(0), "0s"},
      {90s, "1m30s"},
      {1500ns, "1.5µs"},
      {refused, "refused"},
      {bytes, "\"a\\x00b\""},
      {nullptr, "<nil>"},
      {at, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& tc : cases) {
    std::string out;
    tc.value.appendText(out);
    EXPECT_EQ(out, tc.want);
  }
}

TEST(Log, KeysAndMessagesFollowTheSameQuoting) {
  Captured c{Time()};
  c.log.info("", "bad key", 1, "k", "v");
  EXPECT_EQ(c.only(), "level=INFO msg=\"\" \"bad key\"=1 k=v\n");
}

TEST(Log, ChildrenCarryTheirAttributesAheadOfTheCallsOwn) {
  Captured c{Time()};
  Logger agent = c.log.with("birim", "agent");
  Logger conn = agent.with("adres", "relay.example:443", "deneme", 2);
  conn.warn("baglanti koptu", "hata", Error("eof"));
  c.log.info("ana");
  EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{
                                 "level=WARN msg=\"baglanti koptu\" birim=agent adres=relay.example:443 deneme=2 hata=eof\n",
                                 "level=INFO msg=ana\n",
                             }));
}

TEST(Log, LevelHolderIsSharedAndAdjustable) {
  Captured c{Time()};
  Logger child = c.log.with("k", 1);
  c.log.debug("gizli");
  EXPECT_TRUE(c.sink->lines().empty());
  EXPECT_FALSE(child.enabled(Level::Debug));

  child.levelVar().set(Level::Debug);
  c.log.debug("gorunur");
  c.log.log(static_cast<Level>(-2), "ara");
  child.levelVar().set(*parseLevel("ERROR+1"));
  child.error("elenir");
  child.log(static_cast<Level>(9), "kalir");
  EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{
                                 "level=DEBUG msg=gorunur\n",
                                 "level=DEBUG+2 msg=ara\n",
                                 "level=ERROR+1 msg=kalir k=1\n",
                             }));
}

TEST(Log, RedactionSeesTheFinishedLineAndSinksSeeTheCallsOwnAttributes) {
  struct RecordingSink : LogSink {
    std::vector<std::string> lines;
    std::vector<std::string> own;
    void write(std::string_view line) override { lines.emplace_back(line); }
    void handle(const LogRecord& rec, std::string_view line) override {
      std::string text = formatLevel(rec.level) + " " + std::string(rec.message);
      for (const auto& a : rec.attrs) text += " " + std::string(a.key) + "=" + a.value.text();
      own.push_back(text);
      write(line);
    }
  };
  auto sink = std::make_shared<RecordingSink>();
  Logger log(LoggerOptions{
      .sink = sink,
      .clock = [] { return Time(); },
      .redact =
          [](std::string_view line) {
            std::string out(line);
            for (auto at = out.find("qrn_live_"); at != std::string::npos; at = out.find("qrn_live_")) {
              auto end = out.find_first_of(" \"", at);
              out.replace(at, end - at, "[token]");
            }
            return out;
          },
  });
  log.with("ad", "masa").warn("token reddedildi", "token", "qrn_live_abc123", "sure", 2s);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "level=WARN msg=\"token reddedildi\" ad=masa token=[token] sure=2s\n");
  EXPECT_EQ(sink->own, (std::vector<std::string>{"WARN token reddedildi token=qrn_live_abc123 sure=2s"}));
}

TEST(Log, LevelsFormatAndParseLikeSlog) {
  const struct {
    int level;
    const char* text;
  } table[] = {
      {-8, "DEBUG-4"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {0, "INFO"}, {2, "INFO+2"},
      {3, "INFO+3"},   {4, "WARN"},   {5, "WARN+1"},   {8, "ERROR"}, {12, "ERROR+4"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(formatLevel(static_cast<Level>(row.level)), row.text);
    auto parsed = parseLevel(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(static_cast<int>(*parsed), row.level);
  }
  const struct {
    const char* text;
    int level;
  } lenient[] = {{"debug", -4}, {"Info", 0}, {"warn-1", 3}, {"error+02", 10}, {"INFO+0", 0}, {"WARN-5", -1}};
  for (const auto& row : lenient) {
    auto parsed = parseLevel(row.text);
    ASSERT_TRUE(parsed) << row.text;
    EXPECT_EQ(static_cast<int>(*parsed), row.level) << row.text;
  }
  for (const char* bad : {"", "LOUD", "warning", "INFO+", "INFO+x", "INFO--1", "INFO+-1", "INFO 2", "+2",
                          "INFO+99999999999", "ERROR+2147483647"}) {
    EXPECT_FALSE(parseLevel(bad)) << bad;
  }
  EXPECT_EQ(formatLevel(static_cast<Level>(std::numeric_limits<int>::min())), "DEBUG-2147483644");
}

TEST(Log, DiscardAndDefaultLogger) {
  Logger quiet = Logger::discard();
  EXPECT_FALSE(quiet.enabled(Level::Error));
  quiet.error("hicbir yere");

  Captured c{Time()};
  const Logger before = defaultLogger();
  setDefaultLogger(c.log);
  defaultLogger().info("varsayilan");
  setDefaultLogger(before);
  EXPECT_EQ(c.only(), "level=INFO msg=varsayilan\n");
}

TEST(Log, StderrLinesFromManyThreadsNeverInterleave) {
  char path[] = "/tmp/qn-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  {
    Logger log(LoggerOptions{.clock = [] { return Time(); }});
    const std::string filler(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log.info("satir", "t", t, "i", i, "dolgu", filler);
      });
    }
    for (auto& th : threads) th.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(line.starts_with("level=INFO msg=satir t=")) << line.substr(0, 80);
    EXPECT_TRUE(line.ends_with(" dolgu=" + std::string(3000, 'x'))) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 8 * 200);
  std::remove(path);
}

}  // namespace
}  // namespace base
