// The table of a link's HTTP requests: registration, body frames from the
// service, cancellation and the end of the link.
#include <algorithm>

#include "protocol/message_type.hpp"
#include "protocol/window_update.hpp"
#include "tunnels/http_proxy.hpp"

namespace agent::tunnels {

namespace asio = boost::asio;

httpProxy::httpProxy(httpProxyConfig cfg)
    : send_(std::move(cfg.send)),
      targets_(std::move(cfg.targets)),
      tm_(std::move(cfg.metrics), targets_),
      onRequest_(std::move(cfg.onRequest)),
      originProto_(std::move(cfg.originProto)),
      lanes_(cfg.http1 || cfg.h2 ? std::weak_ptr<originLanes>() : std::move(cfg.lanes)),
      http1_(std::move(cfg.http1)),
      h2_(std::move(cfg.h2)) {}

void httpProxy::handleRequest(const base::Context& ctx, protocol::HTTPRequest req) {
  const std::uint64_t id = req.ReqID;
  auto [reqCtx, cancel] = base::withCancel(ctx);
  auto inf = std::make_shared<inflight>();
  inf->body = std::make_shared<bodyPipe>(reqCtx);
  inf->cancel = cancel;
  inf->tunnelID = req.TunnelID;
  inf->meter = tm_.meter(req.TunnelID);
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    // A reused id replaces its entry and so takes no new place.
    if (inflight_.size() < send_->timings().MaxRequests || inflight_.contains(id)) {
      inflight_[id] = inf;
      admitted = true;
    }
  }
  if (!admitted) {
    cancel();
    send_->log().warn("es zamanli istek siniri dolu, istek reddedildi", "req_id", id);
    send_->spawn("istek reddedilirken beklenmeyen hata", [self = shared_from_this(), ctx, id]() {
      return self->sendHTTPError(ctx, id, "local_unreachable",
                                 "yerel servise baglanilamadi: es zamanli istek siniri dolu");
    });
    return;
  }
  attachBody(inf, req);

  // The lanes outlive every task they run, so the request may point at them.
  asio::any_io_executor ex = send_->executor();
  if (auto lanes = lanes_.lock();
      lanes && lanes->size() > 0 && choice_.wantsLane(req.TunnelID, req.HasBody, req.ContentLength)) {
    inf->lanes = lanes.get();
    inf->lane = lanes->pick();
    ex = lanes->executor(inf->lane);
  }
  auto self = shared_from_this();
  if (inf->grant) {
    // The service sends the body once this is out. It is queued now, on the
    // link's thread and ahead of anything the request answers, and the local
    // call does not wait for it to be written.
    send_->spawn("istek islenirken beklenmeyen hata", [self, reqCtx = reqCtx, id]() -> asio::awaitable<void> {
      protocol::WindowUpdate wu{std::string(protocol::TypeWindowUpdate), id, 0};
      (void)co_await self->send_->sendControl(reqCtx, wu, protocol::TypeWindowUpdate);
    });
  }
  // Every request is answered once: a task that throws still tells the service.
  auto onThrow = [self, id, inf](const std::string& error) {
    self->forget(id, inf);
    inf->cancel();
    self->send_->spawn("istek reddedilirken beklenmeyen hata", [self, id, error]() {
      return self->sendHTTPError(base::Context::background(), id, "local_unreachable",
                                 "yerel istek islenemedi: " + error);
    });
  };
  send_->spawnOn(
      ex, "istek islenirken beklenmeyen hata",
      [self, reqCtx = reqCtx, inf, req = std::move(req)]() -> asio::awaitable<void> {
        co_await self->doLocal(reqCtx, inf, req);
        self->forget(req.ReqID, inf);
        inf->cancel();
      },
      std::move(onThrow));
}

void httpProxy::attachBody(const std::shared_ptr<inflight>& inf, const protocol::HTTPRequest& req) {
  const std::uint64_t id = req.ReqID;
  if (!req.HasBody) {
    inf->closeBody(std::nullopt);
    return;
  }
  auto& flow = send_->flow();
  if (std::find(req.Caps.begin(), req.Caps.end(), "body_credit") != req.Caps.end()) inf->grant = flow.newBodyGrant(id);
  // The queue's functions hold the pipe and grant, never the request
  // itself, so that a finished request does not keep itself alive.
  std::weak_ptr<inflight> weakInf = inf;
  std::weak_ptr<httpProxy> weakSelf = weak_from_this();
  auto write = [pipe = inf->body, grant = inf->grant, weakInf](
                   base::ByteView b, base::Duration timeout) -> asio::awaitable<base::Result<void>> {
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
  inf->q = flow.newWriteQueue(std::move(write), std::move(fin), std::move(onFail));
}

void httpProxy::bodyQueueFailed(const std::shared_ptr<inflight>& inf, std::uint64_t id, const base::Error& err) {
  if (err.isSelf(errClosedPipe)) {
    // The local service stopped reading the body and answered anyway: what
    // still arrives is only given back to the service.
    if (inf->grant) inf->grant->kill();
    return;
  }
  inf->setFailMsg("istek govdesi yerel servise iletilemedi: " + err.text());
  send_->log().warn("istek govdesi kuyrugu basarisiz, istek iptal ediliyor", "req_id", id, "hata", err.text());
  inf->cancel();
  inf->closeBody(err);
}

void httpProxy::routeBody(std::uint8_t kind, std::uint64_t id, std::uint32_t seq, bool fin, base::ByteView payload) {
  (void)seq;
  if (kind != protocol::FrameRequestBody) {
    send_->log().warn("sunucudan beklenmeyen cerceve tipi", "tip", static_cast<int>(kind));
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
    inf->meter.addIn(n);
    inf->bodyIn.fetch_add(n, std::memory_order_relaxed);
    if (inf->grant) inf->grant->received(n);
    if (auto pushed = inf->q->push(base::Bytes(payload.begin(), payload.end())); !pushed) {
      if (inf->grant) inf->grant->kill();
      send_->log().debug("istek govdesi kuyruga alinamadi", "req_id", id, "hata", pushed.error().text());
      return;
    }
  }
  if (fin) inf->q->finish();
}

void httpProxy::cancelRequest(std::uint64_t id, const std::string& reason) {
  std::shared_ptr<inflight> inf;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it != inflight_.end()) inf = it->second;
  }
  if (!inf) return;
  send_->log().debug("istek iptal edildi", "req_id", id, "neden", reason);
  inf->serverCanceled.store(true);
  inf->cancel();
  inf->closeBody(base::Error("istek sunucu tarafindan iptal edildi"));
}

void httpProxy::forget(std::uint64_t id, const std::shared_ptr<inflight>& inf) {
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

std::size_t httpProxy::inflightCount() const {
  std::lock_guard lock(mu_);
  return inflight_.size();
}

void httpProxy::closeAll() {
  std::unordered_map<std::uint64_t, std::shared_ptr<inflight>> requests;
  {
    std::lock_guard lock(mu_);
    requests.swap(inflight_);
  }
  for (auto& [id, inf] : requests) {
    inf->cancel();
    inf->closeBody(base::Error("baglanti koptu"));
  }
}

}  // namespace agent::tunnels
