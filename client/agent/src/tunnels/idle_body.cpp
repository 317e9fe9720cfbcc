#include "tunnels/idle_body.hpp"

namespace agent::tunnels {

boost::asio::awaitable<base::Result<origin::ReadResult>> idleBody::read(std::span<std::uint8_t> buf) {
  auto timer = base::withTimeout(base::Context::background(), d_);
  auto fire = timer.ctx.onCancel([timer = timer.ctx, cancel = cancel_] {
    // Stopping the timer below cancels its context too; only the deadline counts.
    if (const auto err = timer.err(); err && err->is(base::errDeadlineExceeded)) cancel();
  });
  auto got = co_await r_.read(buf);
  fire.reset();  // waits for a callback already running, so nothing fires after this
  timer.cancel();
  co_return got;
}

}  // namespace agent::tunnels
