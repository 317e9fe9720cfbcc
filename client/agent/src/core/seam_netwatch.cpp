#include "core/seam_netwatch.hpp"

#include <chrono>

#include "core/agent_impl.hpp"
#include "core/device_facts.hpp"
#include "protocol/link.hpp"
#include "session/sleep.hpp"

namespace agent::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> onIPChange(base::Context ctx, std::shared_ptr<Agent::Impl> a, std::vector<std::string> ips,
                                 base::Duration pingWait) {
  std::shared_ptr<session::linkPort> conn;
  std::shared_ptr<clientSession> cs;
  bool deviceUpdate = false;
  {
    std::lock_guard lock(a->mu);
    conn = a->curConn;
    cs = a->curCS;
    deviceUpdate = a->grants.deviceUpdate;
  }
  if (!conn) {
    // Said here, or the early attempt would look like a wrong back-off.
    a->log.info("ag degisikligi, hemen yeniden baglaniliyor");
    a->netChanged.store(true);
    (void)a->wake.put(true);
    co_return;
  }
  if (deviceUpdate && cs) {
    protocol::DeviceUpdate du{std::string(protocol::TypeDeviceUpdate), deviceHostname(), std::move(ips)};
    if (auto r = co_await cs->sender().sendControl(ctx, du, protocol::TypeDeviceUpdate); !r) {
      a->log.debug("device_update gonderilemedi", "hata", r.error());
    }
  }
  auto pong = co_await conn->ping(ctx, pingWait);
  if (pong || ctx.done()) co_return;
  a->log.info("ag degisti ve baglanti yanit vermiyor, yenileniyor", "hata", pong.error());
  a->onNetworkEvent();
}

}  // namespace

asio::awaitable<void> watchNetwork(base::Context ctx, std::weak_ptr<Agent::Impl> agent, Timings t) {
  const auto readAddrs = [&t] { return t.LocalIPs ? t.LocalIPs() : localIPs(); };
  auto last = readClocks(t);
  auto addrs = readAddrs();
  std::uint64_t count = 0;
  while (co_await session::sleepFor(ctx, t.NetWatchTick)) {
    const auto now = readClocks(t);
    const auto wallGap = now.wall.sub(last.wall);
    const auto monoGap = now.mono - last.mono;
    auto a = agent.lock();
    if (!a) co_return;
    if (wallGap - monoGap > t.NetWatchSleep || wallGap > t.NetWatchStall) {
      // The link is kept when it was set up after the pause began.
      const base::Time reference = last.wall.add(t.NetWatchKeepAfter);
      bool keep = false;
      {
        std::lock_guard lock(a->mu);
        keep = a->curConn && a->curConnAt > reference;
      }
      const auto pause = roundDuration(wallGap, 1s);
      if (keep) {
        a->log.info("uyanma / duraksama algilandi; baglanti uyanmadan sonra kurulmus, korunuyor", "sure", pause);
      } else {
        a->log.info("uyanma / duraksama algilandi, baglanti yenileniyor", "sure", pause);
        a->onNetworkEvent();
      }
      addrs = readAddrs();
      last = now;
      continue;
    }
    last = now;
    if (++count % 3 != 0) continue;
    auto current = readAddrs();
    if (current != addrs) {
      addrs = current;
      co_await onIPChange(ctx, a, std::move(current), t.NetChangePing);
    }
  }
}

}  // namespace agent::core
