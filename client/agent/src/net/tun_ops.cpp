#include "net/tun_ops.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent/agent.hpp"
#include "base/strings.hpp"
#include "net/share_ops.hpp"
#include "net/start_net.hpp"
#include "wgnet/os_net.hpp"

namespace agent::net {

namespace asio = boost::asio;

namespace {

constexpr const char* serviceHint =
    "%w\n(ajan servis olarak calismiyor; Mod B ayricalikli bir servis ister: 'quarno service install' ile kurup "
    "'quarno net up' komutunu yetkili calistirin)";

// What an earlier run of this program left behind goes once, before the
// first switch; later switches only meet their own leftovers, which the
// node's undo removes.
asio::awaitable<void> staleCleanup() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) co_return;
  co_await wgnet::platformOS()->CleanupStale();
}

}  // namespace

bool tunSupported(bool noNet, bool noTUN) { return !noNet && !noTUN; }

bool tunDenyInbound(bool option) {
  if (option) return true;
  const char* v = std::getenv("QUARNO_NET_DENY_INBOUND");
  if (v == nullptr) return false;
  const std::string s = base::toLowerASCII(base::trimSpace(v));
  return s == "1" || s == "true" || s == "on";
}

asio::awaitable<base::Result<localctl::TunInfo>> netUp(netRuntime& rt, tunConfig cfg, base::Context ctx) {
  if (!cfg.supported) co_return base::fail(std::string(tunOffText));
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  const auto node = handle->node;
  {
    auto [readyCtx, cancel] = base::withTimeout(ctx, cfg.readyWait);
    auto ready = co_await node->WaitReady(readyCtx);
    cancel();
    if (!ready) {
      co_return base::fail(base::errorf("quarno net hazir degil (sunucuya baglanti bekleniyor): %w", ready.error()));
    }
  }
  co_await staleCleanup();
  auto on = co_await node->EnableTUN(cfg.options);
  if (!on) {
    if (cfg.isService) co_return base::fail(std::move(on.error()));
    co_return base::fail(base::errorf(serviceHint, on.error()));
  }
  rt.setWanted(true);
  emitNetEvent(cfg.onEvent, "Mod B (TUN) acik");
  co_return tunInfo(*node, rt.wanted());
}

asio::awaitable<base::Result<localctl::TunInfo>> netDown(netRuntime& rt,
                                                         std::function<void(const std::string&)> onEvent) {
  rt.setWanted(false);
  auto handle = rt.get();
  if (!handle) co_return base::fail(std::move(handle.error()));
  const auto node = handle->node;
  if (auto off = co_await node->DisableTUN(); !off) co_return base::fail(std::move(off.error()));
  emitNetEvent(onEvent, "Mod B (TUN) kapali");
  co_return tunInfo(*node, rt.wanted());
}

localctl::TunInfo netTunStatus(const netRuntime& rt) {
  if (auto handle = rt.get()) return tunInfo(*handle->node, rt.wanted());
  localctl::TunInfo info;
  info.Wanted = rt.wanted();
  info.Reason = std::string(noNodeReason);
  return info;
}

localctl::TunInfo tunInfo(const wgnet::Node& node, bool wanted) {
  const wgnet::TUNStatus st = node.TUNStatus();
  const auto state = node.State();
  localctl::TunInfo info;
  info.Active = st.Active;
  info.Interface = st.Interface;
  info.IP = st.IP.empty() ? state.Self.IP : st.IP;
  info.Pool = st.Pool;
  info.Resolver = st.Resolver;
  info.MTU = st.MTU;
  info.Platform = st.Platform;
  info.ServerTun = st.ServerTun;
  info.DNSOK = st.DNSOK;
  info.DNSMethod = st.DNSMethod;
  info.DNSNote = st.DNSNote;
  info.DroppedIn = static_cast<std::int64_t>(st.Filter.DroppedIn);
  info.DroppedOut = static_cast<std::int64_t>(st.Filter.DroppedOut);
  info.DNSServed = static_cast<std::int64_t>(st.Filter.DNSServed);
  info.Name = state.Self.Name;
  info.Connected = true;
  info.Wanted = wanted;
  info.Peers = pathInfos(node);
  return info;
}

asio::awaitable<void> resumeTun(std::shared_ptr<wgnet::Node> node, bool wanted, tunConfig cfg) {
  if (!wanted || !cfg.supported) co_return;
  auto on = co_await node->EnableTUN(cfg.options);
  if (!on) {
    emitNetEvent(cfg.onEvent, "Mod B yeniden acilamadi: " + on.error().text());
    co_return;
  }
  emitNetEvent(cfg.onEvent, "Mod B (TUN) yeniden acildi");
}

}  // namespace agent::net
