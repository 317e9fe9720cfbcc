#include "core/client_session.hpp"

#include "origin/guards.hpp"

namespace agent::core {

clientSession::clientSession(sessionConfig cfg)
    : conn_(std::move(cfg.conn)),
      send_(std::make_shared<session::sessionSender>(cfg.ex, std::move(cfg.writer), std::move(cfg.log), *cfg.timings,
                                            cfg.switches)),
      targets_(std::make_shared<tunnels::targetTable>(std::move(cfg.localURL), std::move(cfg.qapp))),
      tm_(cfg.tm ? std::move(cfg.tm) : std::make_shared<tunnels::tunnelMetrics>()) {
  http_ = std::make_shared<tunnels::httpProxy>(tunnels::httpProxyConfig{
      .send = send_,
      .targets = targets_,
      .metrics = tm_,
      .onRequest = std::move(cfg.onRequest),
      .originProto = origin::NormalizeOriginProtocol(cfg.originProto),
      .http1 = std::move(cfg.http1),
      .h2 = std::move(cfg.h2),
      .lanes = std::move(cfg.lanes),
  });
  ws_ = std::make_shared<tunnels::wsTunnels>(send_, targets_, tm_);
  streams_ = std::make_shared<tunnels::streamTunnels>(send_, targets_, tm_, udpDrops);
}

std::vector<std::string> clientSession::SetTargets(const std::vector<protocol::TunnelSpec>& specs) {
  auto changed = targets_->SetTargets(specs);
  std::vector<std::string> ids;
  ids.reserve(specs.size());
  for (const auto& s : specs) ids.push_back(s.ID);
  tm_->retain(ids);
  return changed;
}

void clientSession::closeTunnelConns(const std::vector<std::string>& ids) {
  ws_->closeTunnels(ids);
  streams_->closeTunnels(ids);
}

void clientSession::closeAll() {
  http_->closeAll();
  send_->close(base::Error("sunucu baglantisi kapandi"));
  ws_->closeAll();
  streams_->closeAll();
}

boost::asio::awaitable<bool> clientSession::drain(base::Duration grace) {
  co_return co_await send_->tasks()->wait(grace);
}

boost::asio::awaitable<void> runSessionUDPStats(base::Context ctx, std::shared_ptr<clientSession> cs,
                                                base::Duration interval) {
  co_await tunnels::runUDPAgentStats(std::move(ctx), cs->sender(), *cs->udpDrops, interval);
}

}  // namespace agent::core
