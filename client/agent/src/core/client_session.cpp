#include "core/client_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "origin/guards.hpp"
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
      originProto_(origin::NormalizeOriginProtocol(cfg.originProto)),
      switches_(cfg.switches),
      http1_(std::move(cfg.http1)),
      h2_(std::move(cfg.h2)),
      lanes_(http1_ || h2_ ? std::weak_ptr<originLanes>() : std::move(cfg.lanes)) {
  // Grants leave on a context that is never cancelled, in tasks that may
  // outlive the session (a body closed by closeAll grants what it held):
  // they hold the writer, not the session.
  flow_ = std::make_unique<sessionFlow>(
      ex_,
      [writer = writer_, timeout = timings_.SendText](std::uint64_t id,
                                                      std::int64_t increment) -> asio::awaitable<base::Result<void>> {
        protocol::WindowUpdate wu{std::string(protocol::TypeWindowUpdate), id, increment};
        auto encoded = protocol::Marshal(wu, protocol::TypeWindowUpdate);
        if (!encoded) co_return base::fail(std::move(encoded.error()));
        co_return co_await writer->write(base::Context::background(), msgKind::Text,
                                         base::Bytes(encoded->begin(), encoded->end()), timeout, true);
      },
      FlowTimings{.LocalWrite = timings_.LocalBodyWrite});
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

asio::awaitable<base::Result<void>> clientSession::sendFrameInPlace(base::Context ctx, protocol::FrameKind kind,
                                                                    std::uint64_t id, std::uint32_t seq, bool fin,
                                                                    std::span<std::uint8_t> frame) {
  protocol::WriteFrameHeader(frame.first<protocol::FrameHeaderSize>(), kind, id, seq, fin ? protocol::FrameFlagFin : 0);
  co_return co_await writer_->writeView(std::move(ctx), msgKind::Binary, frame, timings_.SendFrame, false);
}

asio::awaitable<base::Result<void>> clientSession::sendHeadWithBody(base::Context ctx,
                                                                    const protocol::HTTPResponse& head,
                                                                    base::ByteView body) {
  auto encoded = protocol::Marshal(head, protocol::TypeHTTPResponse);
  if (!encoded) co_return base::fail(std::move(encoded.error()));
  std::vector<writerPort::part> parts;
  parts.reserve(2);
  parts.push_back({msgKind::Text, base::Bytes(encoded->begin(), encoded->end())});
  parts.push_back({msgKind::Binary, protocol::EncodeBodyFrame(protocol::FrameResponseBody, head.ReqID, 0, true, body)});
  co_return co_await writer_->writeGroup(std::move(ctx), std::move(parts), timings_.SendFrame, false);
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
  for (auto id : conns) {
    closeWS(id);
    closeStream(id);
    cancelDial(id);
  }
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

void clientSession::handleRequest(const base::Context& ctx, protocol::HTTPRequest req) {
  auto [reqCtx, cancel] = base::withCancel(ctx);
  auto inf = std::make_shared<inflight>();
  inf->body = std::make_shared<bodyPipe>(reqCtx);
  inf->cancel = cancel;
  inf->tunnelID = req.TunnelID;
  const std::uint64_t id = req.ReqID;
  {
    std::lock_guard lock(mu_);
    inflight_[id] = inf;
  }
  if (req.HasBody && std::find(req.Caps.begin(), req.Caps.end(), "body_credit") != req.Caps.end()) {
    inf->grant = flow_->newBodyGrant(id);
  }
  if (req.HasBody) {
    // The queue's functions hold the pipe and grant, never the request
    // itself, so that a finished request does not keep itself alive.
    std::weak_ptr<inflight> weakInf = inf;
    std::weak_ptr<clientSession> weakSelf = weak_from_this();
    auto write = [pipe = inf->body, grant = inf->grant, weakInf](base::ByteView b,
                                                                  base::Duration timeout) -> asio::awaitable<base::Result<void>> {
      auto timer = base::withTimeout(base::Context::background(), timeout);
      auto onTimeout = timer.ctx.onCancel([pipe, weakInf, t = timer.ctx] {
        const auto err = t.err();
        if (!err || !err->is(base::errDeadlineExceeded)) return;
        // Recorded before the pipe closes, so the request that fails because
        // of it already finds the reason.
        if (auto inf = weakInf.lock()) {
          inf->setFailMsg("istek govdesi yerel servise iletilemedi: " + errLocalWriteTimeout.text());
        }
        pipe->closeRead(errLocalWriteTimeout);
      });
      auto written = co_await pipe->write(b);
      onTimeout.reset();
      timer.cancel();
      if (written && grant) grant->written(static_cast<std::int64_t>(b.size()));
      co_return written;
    };
    auto fin = [weakInf]() -> asio::awaitable<void> {
      if (auto inf = weakInf.lock()) inf->closeBody(std::nullopt);
      co_return;
    };
    auto onFail = [weakInf, weakSelf, id](base::Error err) {
      auto inf = weakInf.lock();
      auto self = weakSelf.lock();
      if (inf && self) self->bodyQueueFailed(inf, id, err);
    };
    inf->q = flow_->newWriteQueue(std::move(write), std::move(fin), std::move(onFail));
  } else {
    inf->closeBody(std::nullopt);
  }

  // The lanes outlive every task they run, so the request may point at them.
  asio::any_io_executor ex = ex_;
  if (auto lanes = lanes_.lock(); lanes && lanes->size() > 0) {
    inf->lanes = lanes.get();
    inf->lane = lanes->pick();
    ex = lanes->executor(inf->lane);
  }
  asio::co_spawn(
      ex,
      [self = shared_from_this(), reqCtx = reqCtx, inf, req = std::move(req)]() -> asio::awaitable<void> {
        try {
          if (inf->grant) {
            protocol::WindowUpdate wu{std::string(protocol::TypeWindowUpdate), req.ReqID, 0};
            (void)co_await self->sendControl(reqCtx, wu, protocol::TypeWindowUpdate);
          }
          co_await self->doLocal(reqCtx, inf, req);
        } catch (const std::exception& e) {
          self->log_.error("istek islenirken beklenmeyen hata", "req_id", req.ReqID, "hata", std::string(e.what()));
        }
        self->forget(req.ReqID, inf);
        inf->cancel();
      },
      asio::detached);
}

void clientSession::bodyQueueFailed(const std::shared_ptr<inflight>& inf, std::uint64_t id, const base::Error& err) {
  if (err.isSelf(errClosedPipe)) {
    // The local service stopped reading the body and answered anyway: what
    // still arrives is only given back to the service.
    if (inf->grant) inf->grant->kill();
    return;
  }
  inf->setFailMsg("istek govdesi yerel servise iletilemedi: " + err.text());
  log_.warn("istek govdesi kuyrugu basarisiz, istek iptal ediliyor", "req_id", id, "hata", err.text());
  inf->cancel();
  inf->closeBody(err);
}

void clientSession::routeBody(std::uint8_t kind, std::uint64_t id, std::uint32_t seq, bool fin,
                              base::ByteView payload) {
  (void)seq;
  if (kind != protocol::FrameRequestBody) {
    log_.warn("sunucudan beklenmeyen cerceve tipi", "tip", static_cast<int>(kind));
    return;
  }
  std::shared_ptr<inflight> inf;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end()) inf = it->second;
  }
  if (!inf || !inf->q) return;
  if (!payload.empty()) {
    const auto n = static_cast<std::int64_t>(payload.size());
    tm_->addIn(inf->tunnelID, n);
    if (inf->grant) inf->grant->received(n);
    if (auto pushed = inf->q->push(base::Bytes(payload.begin(), payload.end())); !pushed) {
      if (inf->grant) inf->grant->kill();
      log_.debug("istek govdesi kuyruga alinamadi", "req_id", id, "hata", pushed.error().text());
      return;
    }
  }
  if (fin) inf->q->finish();
}

void clientSession::cancelRequest(std::uint64_t id, const std::string& reason) {
  std::shared_ptr<inflight> inf;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end()) inf = it->second;
  }
  if (!inf) return;
  log_.debug("istek iptal edildi", "req_id", id, "neden", reason);
  inf->serverCanceled.store(true);
  inf->cancel();
  inf->closeBody(base::Error("istek sunucu tarafindan iptal edildi"));
}

void clientSession::forget(std::uint64_t id, const std::shared_ptr<inflight>& inf) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end() && it->second == inf) {
      inflight_.erase(it);
      found = true;
    }
  }
  if (found) inf->closeBody(std::nullopt);
}

std::size_t clientSession::inflightCount() const {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

void clientSession::closeAll() {
  std::unordered_map<std::uint64_t, std::shared_ptr<inflight>> requests;
  {
    std::lock_guard lock(mu_);
    requests.swap(inflight_);
  }
  for (auto& [id, inf] : requests) {
    inf->cancel();
    inf->closeBody(base::Error("baglanti koptu"));
  }
  writer_->close(base::Error("sunucu baglantisi kapandi"));
  std::vector<base::CancelFunc> dials;
  {
    std::lock_guard lock(dialMu_);
    for (auto& [id, cancel] : dialCancel_) dials.push_back(cancel);
  }
  for (auto& cancel : dials) cancel();
  closeAllWS();
  closeAllStreams();
}

}  // namespace agent::core
