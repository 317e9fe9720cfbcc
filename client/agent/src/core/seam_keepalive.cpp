#include "core/seam_keepalive.hpp"

#include "core/sleep.hpp"

namespace agent::core {

boost::asio::awaitable<void> keepalive(base::Context ctx, std::shared_ptr<linkPort> link, base::Logger log,
                                       Timings t) {
  for (;;) {
    if (!co_await sleepFor(ctx, t.KeepaliveEvery)) co_return;
    auto r = co_await link->ping(ctx, t.KeepaliveWait);
    if (ctx.done()) co_return;
    if (!r) {
      log.warn("keepalive yanitsiz, baglanti kapatiliyor", "hata", r.error());
      link->closeNow();
      co_return;
    }
  }
}

}  // namespace agent::core
