#pragma once
// A point in time with nanosecond precision and the UTC offset it was observed
// or written in, so that times read from the wire print back the way they came.
//
// The default value is the zero time 0001-01-01T00:00:00Z (what a record holds
// before it is filled); seconds are kept apart from nanoseconds because that
// date lies outside what a 64-bit count of nanoseconds can reach.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

class Time {
 public:
  constexpr Time() = default;

  // Now, with the local offset (honours TZ).
  static Time now();
  static Time nowUTC();

  // `nsec` may lie outside [0, 1e9); it is carried into the seconds.
  static Time fromUnix(std::int64_t sec, std::int64_t nsec = 0, std::int32_t offsetSeconds = 0);
  static Time fromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp, std::int32_t offsetSeconds = 0);

  // The same instant seen with another offset.
  Time utc() const { return withOffset(0); }
  Time local() const;  // the local offset in force at this instant
  Time withOffset(std::int32_t offsetSeconds) const;

  bool isZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  std::int64_t unixSeconds() const { return sec_; }
  std::uint32_t nanosecond() const { return nsec_; }
  std::int32_t offsetSeconds() const { return offset_; }
  // Saturates outside the years 1678..2262.
  std::int64_t unixNanos() const;
  std::chrono::sys_time<std::chrono::nanoseconds> sysTime() const {
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(unixNanos()));
  }

  Time add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of the duration type.
  std::chrono::nanoseconds sub(const Time& other) const;

  // Equality and order compare instants; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::uint32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros and
// left out when zero; "Z" for offset 0.
std::string formatRFC3339Nano(const Time& t);
void appendRFC3339Nano(std::string& out, const Time& t);
// "2006-01-02T15:04:05Z07:00".
std::string formatRFC3339(const Time& t);

// Accepts what Go's time.Parse(time.RFC3339, s) accepts: optional fraction of
// any length (nanoseconds kept), "Z" or a "+hh:mm"/"-hh:mm" offset.
Result<Time> parseRFC3339(std::string_view text);

}  // namespace base
