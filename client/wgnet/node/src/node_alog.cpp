// The access log's reporter: one "net_access_log" per window that saw
// inbound decisions.
#include "node_alog.hpp"

#include <algorithm>

#include "base/context_asio.hpp"
#include "filter.hpp"
#include "protocol/file_rate.hpp"
#include "protocol/message_type.hpp"
#include "wgnet/node.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::nanoseconds kDefaultALogInterval = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kALogSendLimit = std::chrono::seconds(10);

}  // namespace

detail::alogWindow detail::alogWindowOf(std::chrono::nanoseconds configured) {
  const auto interval = configured > std::chrono::nanoseconds::zero() ? configured : kDefaultALogInterval;
  return {interval, std::chrono::duration_cast<std::chrono::seconds>(interval).count()};
}

asio::awaitable<void> Node::alogLoop(std::shared_ptr<Filter> filter, base::Context done) {
  const auto [interval, windowSec] = detail::alogWindowOf(ALogInterval);
  const auto tr = tr_;
  // Either signal ends the loop, the send in flight included.
  const auto ended = base::withCancel(stop_.ctx);
  const auto onDone = done.onCancel([end = ended.cancel] { end(); });
  using Clock = std::chrono::steady_clock;
  // The windows keep their phase; ticks missed during a slow send are
  // skipped rather than fired back to back.
  auto next = Clock::now() + interval;
  for (;;) {
    const auto wait = std::max(std::chrono::nanoseconds::zero(), next - Clock::now());
    auto slept = co_await protocol::sleepCtx(ended.ctx, wait);
    if (!slept) break;
    for (const auto now = Clock::now(); next <= now;) next += interval;
    auto [entries, truncated] = filter->DrainAccessLog();
    if (entries.empty() && truncated == 0) continue;
    const protocol::NetAccessLog report{
        .Type = std::string(protocol::TypeNetAccessLog),
        .WindowSec = windowSec,
        .Entries = std::move(entries),
        .Truncated = truncated,
    };
    auto [sendCtx, cancelSend] = base::withTimeout(ended.ctx, kALogSendLimit);
    (void)co_await tr->SendControl(sendCtx, report, protocol::TypeNetAccessLog);
    cancelSend();
  }
  ended.cancel();
}

}  // namespace wgnet
