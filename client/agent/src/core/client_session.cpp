#include "core/client_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "protocol/message_type.hpp"
#include "protocol/window_update.hpp"

namespace agent::core {

namespace asio = boost::asio;

namespace {
std::string trimOneSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}
}  // namespace

clientSession::clientSession(sessionConfig cfg)
    : ex_(cfg.ex),
      conn_(std::move(cfg.conn)),
      writer_(std::move(cfg.writer)),
      log_(std::move(cfg.log)),
      timings_(*cfg.timings),
      localURL_(trimOneSlash(std::move(cfg.localURL))),
      qapp_(std::move(cfg.qapp)),
      tm_(cfg.tm ? std::move(cfg.tm) : std::make_shared<tunnelMetrics>()),
      onRequest_(std::move(cfg.onRequest)),
      originProto_(std::move(cfg.originProto)),
      switches_(cfg.switches) {
  // Grants leave on a context that is never cancelled; a raw pointer is
  // enough because the session outlives its flow rules.
  flow_ = std::make_unique<sessionFlow>(
      ex_, [this](std::uint64_t id, std::int64_t increment) -> asio::awaitable<base::Result<void>> {
        protocol::WindowUpdate wu{std::string(protocol::TypeWindowUpdate), id, increment};
        co_return co_await sendControl(base::Context::background(), wu, protocol::TypeWindowUpdate);
      });
}

asio::awaitable<base::Result<void>> clientSession::write(base::Context ctx, msgKind kind, base::Bytes data,
                                                         base::Duration timeout, bool urgent) {
  co_return co_await writer_->write(std::move(ctx), kind, std::move(data), timeout, urgent);
}

asio::awaitable<base::Result<void>> clientSession::sendEncoded(base::Context ctx, std::string encoded,
                                                               std::string_view type) {
  // The type was checked by Marshal; a hand-encoded message is checked here.
  if (!protocol::typePrefixMatches(encoded, type)) {
    auto checked = protocol::checkMarshalledType(std::move(encoded), type);
    if (!checked) co_return base::fail(std::move(checked.error()));
    encoded = std::move(*checked);
  }
  const bool urgent = type == protocol::TypePong || type == protocol::TypeWindowUpdate;
  base::Bytes data(encoded.begin(), encoded.end());
  co_return co_await write(std::move(ctx), msgKind::Text, std::move(data), timings_.SendText, urgent);
}

asio::awaitable<base::Result<void>> clientSession::sendBinary(base::Context ctx, base::Bytes frame) {
  co_return co_await write(std::move(ctx), msgKind::Binary, std::move(frame), timings_.SendBinary, false);
}

asio::awaitable<base::Result<void>> clientSession::sendFrame(base::Context ctx, protocol::FrameKind kind,
                                                             std::uint64_t id, std::uint32_t seq, bool fin,
                                                             base::ByteView payload) {
  auto frame = protocol::EncodeBodyFrame(kind, id, seq, fin, payload);
  co_return co_await write(std::move(ctx), msgKind::Binary, std::move(frame), timings_.SendFrame, false);
}

std::vector<std::string> clientSession::SetTargets(const std::vector<protocol::TunnelSpec>& specs) {
  std::map<std::string, std::string> next;
  for (const auto& s : specs) next[s.ID] = s.Target;
  std::vector<std::string> changed;
  std::lock_guard lock(mu_);
  for (const auto& [id, target] : targets_) {
    auto it = next.find(id);
    if (it == next.end() || it->second != target) changed.push_back(id);
  }
  targets_ = std::move(next);
  return changed;
}

std::string clientSession::targetFor(const std::string& tunnelID) const {
  std::string target;
  {
    std::lock_guard lock(mu_);
    auto it = targets_.find(tunnelID);
    if (it != targets_.end()) target = it->second;
  }
  if (target.empty()) return localURL_;
  target = trimOneSlash(std::move(target));
  if (target.starts_with("qapp://")) return qappBase(qapp_.get(), target);
  return target;
}

void clientSession::closeTunnelConns(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::uint64_t> conns;
  {
    std::lock_guard lock(tmu_);
    for (const auto& [id, tunnel] : connTunnel_) {
      if (std::find(ids.begin(), ids.end(), tunnel) != ids.end()) conns.push_back(id);
    }
  }
  // WebSocket and stream tunnels close their connections here once they exist.
  for (auto id : conns) cancelDial(id);
}

void clientSession::noteConn(std::uint64_t id, const std::string& tunnelID) {
  std::lock_guard lock(tmu_);
  connTunnel_[id] = tunnelID;
}

void clientSession::forgetConn(std::uint64_t id) {
  std::lock_guard lock(tmu_);
  connTunnel_.erase(id);
}

std::string clientSession::tunnelOfConn(std::uint64_t id) const {
  std::lock_guard lock(tmu_);
  auto it = connTunnel_.find(id);
  return it == connTunnel_.end() ? std::string() : it->second;
}

clientSession::dialHandle clientSession::beginDial(std::uint64_t id, const base::Context& parent) {
  auto [ctx, cancel] = base::withCancel(parent);
  {
    std::lock_guard lock(dialMu_);
    dialCancel_[id] = cancel;
  }
  auto self = shared_from_this();
  return {ctx, [self, id, cancel] {
            {
              std::lock_guard lock(self->dialMu_);
              self->dialCancel_.erase(id);
            }
            cancel();
          }};
}

void clientSession::cancelDial(std::uint64_t id) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(dialMu_);
    auto it = dialCancel_.find(id);
    if (it == dialCancel_.end()) return;
    cancel = it->second;
  }
  cancel();
}

void clientSession::handleRequest(const base::Context& ctx, const protocol::HTTPRequest& req) {
  // Proxying to local services comes with the HTTP tunnels; until then every
  // request is answered the way a tunnel without a reachable local target is.
  tm_->request(req.TunnelID);
  protocol::HTTPError answer{std::string(protocol::TypeHTTPError), req.ReqID, "local_unreachable",
                             "bu tunel icin yerel hedef tanimli degil"};
  if (!targetFor(req.TunnelID).empty()) {
    answer.Message = "yerel servise ulasilamadi: bu surumde HTTP tuneli yok";
    tm_->addError(req.TunnelID);
  }
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), ctx, answer]() -> asio::awaitable<void> {
        (void)co_await self->sendControl(ctx, answer, protocol::TypeHTTPError);
      },
      asio::detached);
}

void clientSession::routeBody(std::uint8_t kind, std::uint64_t id, std::uint32_t seq, bool fin,
                              base::ByteView payload) {
  (void)id;
  (void)seq;
  (void)fin;
  (void)payload;
  if (kind != protocol::FrameRequestBody) {
    log_.warn("sunucudan beklenmeyen cerceve tipi", "tip", static_cast<int>(kind));
  }
  // No request is ever in flight without the HTTP tunnels: body frames are dropped.
}

void clientSession::cancelRequest(std::uint64_t id, const std::string& reason) {
  (void)id;
  (void)reason;  // nothing is in flight to cancel
}

void clientSession::closeAll() {
  writer_->close(base::Error("sunucu baglantisi kapandi"));
  std::vector<base::CancelFunc> dials;
  {
    std::lock_guard lock(dialMu_);
    for (auto& [id, cancel] : dialCancel_) dials.push_back(cancel);
  }
  for (auto& cancel : dials) cancel();
}

}  // namespace agent::core
