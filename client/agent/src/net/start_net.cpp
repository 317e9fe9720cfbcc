#include "net/start_net.hpp"

#include <filesystem>

#include "config/config.hpp"
#include "net/access_ops.hpp"
#include "net/cs_transport.hpp"
#include "net/share_ops.hpp"
#include "origin/host_port.hpp"
#include "wgnet/key_file.hpp"

namespace agent::net {

namespace asio = boost::asio;

std::string netKeyPath(const std::string& option) {
  if (!option.empty()) return option;
  auto dir = config::UserConfigDir();
  if (!dir) return {};
  return (std::filesystem::path(*dir) / "quarno" / "wg.key").string();
}

asio::awaitable<std::shared_ptr<wgnet::Node>> startNet(base::Context ctx, std::shared_ptr<session::sessionSender> cs,
                                                       const netConfig& cfg) {
  // Without a key file the node gets an identity for this link only.
  auto key = cfg.keyPath.empty() ? wgnet::GenerateKey() : wgnet::LoadOrCreateKey(cfg.keyPath);
  if (!key) {
    cfg.log.warn("wg anahtari hazirlanamadi, quarno net kapali", "hata", key.error());
    co_return nullptr;
  }
  auto node = wgnet::NewNode(cs->executor(), cfg.log, std::make_shared<csTransport>(cs), cfg.hostName, *key);
  if (auto hp = origin::splitHostPort(cfg.serverAddr)) node->ServerHost = hp->host;
  node->DisableDirect = node->DisableDirect || cfg.noP2P;
  node->ALogInterval = cfg.aLogInterval;
  node->ShareReplyLimit = cfg.shareReplyLimit;
  if (cfg.directTimings) cfg.directTimings(node->Direct);
  if (auto sent = co_await node->Register(ctx); !sent) {
    cfg.log.warn("net_register gonderilemedi", "hata", sent.error());
    node->Close();
    co_return nullptr;
  }
  cs->spawn("quarno net baslatma gorevinde beklenmeyen hata",
            [ctx, node, cfg] { return netBootstrap(ctx, node, cfg); });
  co_return node;
}

asio::awaitable<void> netBootstrap(base::Context ctx, std::shared_ptr<wgnet::Node> node, netConfig cfg) {
  if (auto ready = co_await node->WaitReady(ctx); !ready) {
    if (!ctx.done()) emitNetEvent(cfg.onEvent, "quarno net baslatilamadi: " + ready.error().text());
    co_return;
  }
  const auto state = node->State();
  emitNetEvent(cfg.onEvent, "quarno net hazir: " + state.Self.Name + " (" + state.Self.IP + ")");
  // The switch runs its system commands awaited: the link's loop goes on
  // answering while it waits.
  co_await resumeTun(node, cfg.tunWanted && cfg.tunWanted(), cfg.tun);
  if (ctx.done()) co_return;
  for (const auto& spec : cfg.shares) {
    const auto request = shareRequest(spec);
    auto id = co_await node->CreateShare(ctx, request);
    if (ctx.done()) co_return;
    emitNetEvent(cfg.onEvent, id ? "paylasim olusturuldu: " + *id : "paylasim olusturulamadi: " + id.error().text());
  }
  for (const auto& a : cfg.access) co_await serveNetAccess(ctx, node, a.Target, a.Local, cfg.onEvent);
}

}  // namespace agent::net
