#pragma once
// The token bucket that paces a download: `rate` bytes per second in the long
// run, with a burst of an eighth of a second's worth. A call that overdraws
// sleeps off its own debt, and the debt carries over, so the average holds
// however the pieces are sized. One task uses it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace protocol {

// Waits `d` on the calling coroutine's executor; the context's error when it ends first.
boost::asio::awaitable<base::Result<void>> sleepCtx(base::Context ctx, base::Duration d);

struct FileRate {
  using Clock = std::chrono::steady_clock;
  using SleepFn = std::function<boost::asio::awaitable<base::Result<void>>(base::Context, base::Duration)>;

  double rate = 0;    // bytes per second
  double tokens = 0;  // may go negative: the debt of the last call
  std::optional<Clock::time_point> last;
  std::function<Clock::time_point()> now;
  SleepFn sleep;

  // Takes `n` bytes from the bucket, sleeping off a debt.
  boost::asio::awaitable<base::Result<void>> Wait(base::Context ctx, std::int64_t n);
};

// At `rate` bytes per second, on the steady clock, sleeping with sleepCtx.
FileRate NewFileRate(double rate);

}  // namespace protocol
