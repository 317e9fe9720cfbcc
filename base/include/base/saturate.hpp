#pragma once
// Arithmetic on amounts that outside input controls (credit grants, intervals
// in seconds): it clamps at the limits of the type instead of overflowing.
#include <chrono>
#include <cstdint>
#include <limits>

namespace base {

// a + b, clamped to the range of int64.
constexpr std::int64_t addSat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// `n` seconds as nanoseconds, clamped to what the type can hold.
constexpr std::chrono::nanoseconds secondsSat(std::int64_t n) noexcept {
  using ns = std::chrono::nanoseconds;
  constexpr std::int64_t perSecond = 1'000'000'000;
  if (n > ns::max().count() / perSecond) return ns::max();
  if (n < ns::min().count() / perSecond) return ns::min();
  return ns(n * perSecond);
}

}  // namespace base
