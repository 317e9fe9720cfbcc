// The ring of recent warnings and the handler that fills it: what enters,
// the form of its lines, what it keeps, and that records still go on.
#include "logging/err_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.hpp"

namespace desktop {
namespace {

// A logger whose records pass a ringHandler on their way to memory, at a
// fixed time three hours east of UTC.
struct RingedLogger {
  std::shared_ptr<errRing> ring = std::make_shared<errRing>(20);
  std::shared_ptr<base::MemorySink> lines = std::make_shared<base::MemorySink>();
  base::Logger log{base::LoggerOptions{
      .sink = std::make_shared<ringHandler>(lines, ring),
      .level = std::make_shared<base::LevelVar>(base::Level::Debug),
      .clock = [] { return base::Time::fromUnix(1797405429, 123'456'789, 3 * 3600); },
  }};
};

TEST(ErrRing, WarningsAndErrorsEnterAsTheirOwnLineAndGoOnUnchanged) {
  RingedLogger r;
  const base::Logger agent = r.log.with("birim", "agent");
  agent.debug("ayrinti", "n", 1);
  agent.info("baglandi", "sure", std::chrono::milliseconds(1500));
  agent.warn("baglanti koptu", "hata", base::Error("dial tcp: refused"), "sure", std::chrono::milliseconds(1500));
  agent.error("yazilamadi", "boyut", 42, "ad", "a b");

  EXPECT_THAT(r.ring->list(),
              ::testing::ElementsAre("2026-12-16T10:17:09+03:00 WARN baglanti koptu hata=dial tcp: refused sure=1.5s",
                                     "2026-12-16T10:17:09+03:00 ERROR yazilamadi boyut=42 ad=a b"));
  // The file's lines keep the attributes bound earlier and the usual quoting.
  const auto lines = r.lines->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            "time=2026-12-16T10:17:09.123+03:00 level=WARN msg=\"baglanti koptu\" birim=agent "
            "hata=\"dial tcp: refused\" sure=1.5s\n");
}

TEST(ErrRing, KeepsTheLastTwentyOldestFirst) {
  RingedLogger r;
  for (int i = 1; i <= 21; ++i) r.log.warn("uyari", "n", i);
  const auto items = r.ring->list();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_THAT(items.front(), ::testing::EndsWith(" n=2"));
  EXPECT_THAT(items.back(), ::testing::EndsWith(" n=21"));
}

TEST(ErrRing, TokensNeverReachTheRing) {
  RingedLogger r;
  r.log.warn("giris qrn_live_Ab1", "token", "tlmx_live_x-y_z/yol");
  EXPECT_THAT(r.ring->list(), ::testing::ElementsAre("2026-12-16T10:17:09+03:00 WARN giris [token] token=[token]/yol"));
}

TEST(ErrRing, ListIsACopyAndEmptyAtFirst) {
  errRing ring(2);
  EXPECT_TRUE(ring.list().empty());
  ring.add("a");
  auto copy = ring.list();
  ring.add("b");
  ring.add("c");
  EXPECT_THAT(copy, ::testing::ElementsAre("a"));
  EXPECT_THAT(ring.list(), ::testing::ElementsAre("b", "c"));
}

}  // namespace
}  // namespace desktop
