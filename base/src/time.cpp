#include "base/time.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/sprintf.hpp"

namespace base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  // tzset so a changed TZ is picked up (localtime_r alone may keep the old zone).
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void appendDigits(std::string& out, std::uint32_t v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void appendRFC3339(std::string& out, const Time& t, bool withFraction) {
  const std::int64_t local = t.unixSeconds() + t.offsetSeconds();
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    appendDigits(out, static_cast<std::uint32_t>(year), 4);
  } else {
    out += fmt::format("{:05}", year);
  }
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<std::uint32_t>(secOfDay / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint32_t>(secOfDay / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint32_t>(secOfDay % 60), 2);
  if (withFraction && t.nanosecond() != 0) {
    char frac[9];
    std::uint32_t ns = t.nanosecond();
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    std::size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  const std::int32_t offset = t.offsetSeconds();
  if (offset == 0) {
    out += 'Z';
    return;
  }
  const std::uint32_t abs = static_cast<std::uint32_t>(offset < 0 ? -static_cast<std::int64_t>(offset) : offset);
  out += offset < 0 ? '-' : '+';
  appendDigits(out, abs / 3600, 2);
  out += ':';
  appendDigits(out, abs / 60 % 60, 2);
}

// The element of the layout that a failed parse stopped at, named as Go names it.
struct Element {
  std::size_t begin;
  std::size_t end;
  std::string_view layout;
  std::string_view rangeName;
};

constexpr Element kElements[] = {
    {0, 4, "2006", "year"},   {4, 5, "-", ""},   {5, 7, "01", "month"}, {7, 8, "-", ""},
    {8, 10, "02", "day"},     {10, 11, "T", ""}, {11, 13, "15", "hour"}, {13, 14, ":", ""},
    {14, 16, "04", "minute"}, {16, 17, ":", ""}, {17, 19, "05", "second"},
};

Error parseError(std::string_view text, std::string_view rest, std::string_view element) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", quote(text), quote(kLayout), quote(rest),
                           quote(element)));
}

Error rangeError(std::string_view text, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", quote(text), what));
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Time Time::fromUnix(std::int64_t sec, std::int64_t nsec, std::int32_t offsetSeconds) {
  Time t;
  const std::int64_t carry = floorDiv(nsec, kNanosPerSecond);
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<std::uint32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::fromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp, std::int32_t offsetSeconds) {
  return fromUnix(0, tp.time_since_epoch().count(), offsetSeconds);
}

Time Time::nowUTC() {
  std::timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(ts.tv_sec, ts.tv_nsec, 0);
}

Time Time::now() { return nowUTC().local(); }

Time Time::local() const { return withOffset(localOffsetAt(sec_)); }

Time Time::withOffset(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

std::int64_t Time::unixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sec_ > kMax / kNanosPerSecond) return kMax;
  if (sec_ < kMin / kNanosPerSecond) return kMin;
  const std::int64_t whole = sec_ * kNanosPerSecond;
  if (whole > kMax - nsec_) return kMax;
  return whole + nsec_;
}

Time Time::add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  Time t = fromUnix(sec_ + n / kNanosPerSecond, std::int64_t{nsec_} + n % kNanosPerSecond, offset_);
  return t;
}

std::chrono::nanoseconds Time::sub(const Time& other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t ds = sec_ - other.sec_;  // both lie within a few hundred thousand years
  const std::int64_t dn = std::int64_t{nsec_} - std::int64_t{other.nsec_};
  if (ds > kMax / kNanosPerSecond - 1) return std::chrono::nanoseconds(kMax);
  if (ds < kMin / kNanosPerSecond + 1) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ds * kNanosPerSecond + dn);
}

void appendRFC3339Nano(std::string& out, const Time& t) { appendRFC3339(out, t, true); }

std::string formatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  appendRFC3339(out, t, true);
  return out;
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  appendRFC3339(out, t, false);
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  // Date and clock: fixed positions, two-digit fields.
  for (const Element& e : kElements) {
    if (text.size() < e.end) return fail(parseError(text, text.substr(std::min(e.begin, text.size())), e.layout));
    const std::string_view part = text.substr(e.begin, e.end - e.begin);
    const bool ok = e.rangeName.empty() ? part == e.layout : allDigits(part);
    if (!ok) return fail(parseError(text, text.substr(e.begin), e.layout));
  }
  const int year = toInt(text.substr(0, 4));
  const int month = toInt(text.substr(5, 2));
  const int day = toInt(text.substr(8, 2));
  const int hour = toInt(text.substr(11, 2));
  const int minute = toInt(text.substr(14, 2));
  const int second = toInt(text.substr(17, 2));
  if (month < 1 || month > 12) return fail(rangeError(text, "month"));
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (day < 1 || !ymd.ok()) return fail(rangeError(text, "day"));
  if (hour > 23) return fail(rangeError(text, "hour"));
  if (minute > 59) return fail(rangeError(text, "minute"));
  if (second > 59) return fail(rangeError(text, "second"));

  std::string_view rest = text.substr(19);
  std::int64_t nsec = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    std::size_t n = 1;
    std::int64_t scale = kNanosPerSecond;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // Digits beyond nanoseconds are accepted and dropped.
      if (scale > 1) {
        scale /= 10;
        nsec += (rest[n] - '0') * scale;
      }
      ++n;
    }
    rest.remove_prefix(n);
  }

  std::int32_t offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             allDigits(rest.substr(1, 2)) && allDigits(rest.substr(4, 2))) {
    const int oh = toInt(rest.substr(1, 2));
    const int om = toInt(rest.substr(4, 2));
    if (oh > 23 || om > 59) return fail(rangeError(text, "time zone offset"));
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else if (rest.empty() || !(rest[0] == 'Z' || rest[0] == '+' || rest[0] == '-')) {
    return fail(parseError(text, rest, "Z07:00"));
  } else if (rest[0] == 'Z') {
    return fail(Error(fmt::format("parsing time {}: extra text: {}", quote(text), quote(rest.substr(1)))));
  } else {
    return fail(parseError(text, rest, "Z07:00"));
  }

  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::fromUnix(local - offset, nsec, offset);
}

}  // namespace base
