#include "base/time.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(Time, ZeroValueIsGoZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(Time, FormatsRFC3339Nano) {
  const std::pair<Time, std::string_view> cases[] = {
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1136214245, 0, -7 * 3600), "2006-01-02T08:04:05-07:00"},
      {Time::fromUnix(1136214245, 123456789, 0), "2006-01-02T15:04:05.123456789Z"},
      {Time::fromUnix(1136214245, 120000000, 0), "2006-01-02T15:04:05.12Z"},
      {Time::fromUnix(1136214245, 1, 0), "2006-01-02T15:04:05.000000001Z"},
      {Time::fromUnix(1136214245, 500000000, 5 * 3600 + 30 * 60), "2006-01-02T20:34:05.5+05:30"},
      {Time::fromUnix(-1, 999999999, 0), "1969-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(1709164800, 0, -3600), "2024-02-28T23:00:00-01:00"},
      {Time::fromUnix(253402300799, 0, 0), "9999-12-31T23:59:59Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Nano(t), want);
  EXPECT_EQ(formatRFC3339(Time::fromUnix(1136214245, 123456789, 3600)), "2006-01-02T16:04:05+01:00");
}

TEST(Time, ParsesRFC3339) {
  struct Case {
    std::string_view in;
    std::int64_t unix;
    std::uint32_t nanos;
    std::int32_t offset;
    std::string_view formatted;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T08:04:05-07:00", 1136214245, 0, -25200, "2006-01-02T08:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999+00:00", 1136214245, 999999999, 0, "2006-01-02T15:04:05.999999999Z"},
      {"2006-01-02T15:04:05.1200Z", 1136214245, 120000000, 0, "2006-01-02T15:04:05.12Z"},
      {"2006-01-02T15:04:05.1234567891Z", 1136214245, 123456789, 0, "2006-01-02T15:04:05.123456789Z"},
      {"2024-02-29T23:59:59+23:59", 1709164859, 0, 86340, "2024-02-29T23:59:59+23:59"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->offsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*t), c.formatted) << c.in;
  }
}

TEST(Time, RefusesMalformedTimes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z", R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+7:00", R"(parsing time "2006-01-02T15:04:05+7:00" as "2006-01-02T15:04:05Z07:00": cannot parse "+7:00" as "Z07:00")"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
  };
  for (const auto& [in, want] : cases) {
    auto t = parseRFC3339(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().text(), want);
  }
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, LocalHonoursTZ) {
  ::setenv("TZ", "JST-9", 1);
  EXPECT_EQ(Time::fromUnix(0).local().offsetSeconds(), 9 * 3600);
  EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(0).local()), "1970-01-01T09:00:00+09:00");
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  EXPECT_EQ(Time::fromUnix(1719835200).local().offsetSeconds(), -4 * 3600);  // July: daylight time
  EXPECT_EQ(Time::fromUnix(1704110400).local().offsetSeconds(), -5 * 3600);  // January
  EXPECT_EQ(Time::now().offsetSeconds(), Time::now().local().offsetSeconds());
}

TEST(Time, NowAndArithmetic) {
  const Time a = Time::nowUTC();
  EXPECT_EQ(a.offsetSeconds(), 0);
  EXPECT_GT(a.unixSeconds(), 1700000000);
  const Time b = a.add(nanoseconds(1'500'000'001));
  EXPECT_EQ(b.sub(a), nanoseconds(1'500'000'001));
  EXPECT_EQ(a.sub(b), nanoseconds(-1'500'000'001));
  EXPECT_EQ(b.add(nanoseconds(-1'500'000'001)), a);
  EXPECT_LT(a, b);
  // Equality is about the instant, not the offset it is shown in.
  EXPECT_EQ(a.withOffset(3600), a);
  EXPECT_EQ(Time::fromSys(a.sysTime()), a);
  EXPECT_EQ(Time().unixNanos(), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace base
