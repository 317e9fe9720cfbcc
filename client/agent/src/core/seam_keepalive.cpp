#include "core/seam_keepalive.hpp"

#include "base/sprintf.hpp"
#include "core/backoff.hpp"
#include "session/sleep.hpp"

namespace agent::core {

boost::asio::awaitable<void> keepalive(base::Context ctx, std::shared_ptr<session::linkPort> link, base::Logger log, Timings t,
                                       std::shared_ptr<base::Mailbox<base::Error>> dropped) {
  for (;;) {
    if (!co_await session::sleepFor(ctx, t.KeepaliveEvery)) co_return;
    auto r = co_await link->ping(ctx, t.KeepaliveWait);
    if (ctx.done()) co_return;
    if (!r) {
      log.warn("keepalive yanitsiz, baglanti kapatiliyor", "hata", r.error());
      (void)dropped->put(base::errorf("%w: %w", errKeepaliveUnanswered, r.error()));
      link->closeNow();
      co_return;
    }
  }
}

}  // namespace agent::core
