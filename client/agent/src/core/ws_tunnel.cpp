// WebSocket tunnels inside the agent: the visitor's upgrade replayed to the
// local service, then a byte relay both ways until either side ends it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "base/scope.hpp"
#include "core/client_session.hpp"
#include "core/ws_deadline.hpp"
#include "core/ws_tls_conn.hpp"
#include "core/ws_wire.hpp"
#include "flow/tcp_conn.hpp"
#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these long coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::core {

namespace asio = boost::asio;

namespace {

// Payload of one kind-3 frame sent to the service, and the reader's one buffer.
constexpr std::size_t wsFrameMax = 32 * 1024;
// The local answer's head is read in steps of this size; what follows the
// head in the last step is the first data of the tunnel.
constexpr std::size_t wsHeadStep = 4096;

bool offersCredit(const std::vector<std::string>& caps) {
  return std::find(caps.begin(), caps.end(), "credit") != caps.end();
}

// The error of an operation that `guard` may have ended: the context's end
// when it did, else the operation's own.
base::Error endedBy(const closeWhenDone& guard, const base::Context& bound, base::Error own) {
  if (!guard.fired()) return own;
  if (auto err = bound.err(); err && !err->is(base::errDeadlineExceeded)) return *err;
  return errIOTimeout;
}

}  // namespace

base::Result<std::shared_ptr<link::TlsConfig>> clientSession::wsTLS() {
  std::lock_guard lock(wsTLSMu_);
  if (!wsTLS_) {
    auto made = link::setupTLS("");
    if (!made) return base::fail(std::move(made.error()));
    wsTLS_ = std::move(*made);
  }
  return wsTLS_;
}

void clientSession::handleWSOpen(const base::Context& ctx, protocol::WSOpen open) {
  auto self = shared_from_this();
  if (wsSlots_.fetch_add(1) >= timings_.WSMaxTunnels) {
    wsSlots_.fetch_sub(1);
    log_.warn("ws tunel siniri dolu, acma reddedildi", "req_id", open.ReqID);
    asio::co_spawn(ex_, refuseWS(ctx, open.ReqID, "yerel servise baglanilamadi: WebSocket tunel siniri dolu"),
                   asio::detached);
    return;
  }
  std::shared_ptr<void> slot(nullptr, [self](void*) { self->wsSlots_.fetch_sub(1); });
  asio::co_spawn(
      ex_,
      [self, ctx, open = std::move(open), slot = std::move(slot)]() mutable -> asio::awaitable<void> {
        const std::uint64_t id = open.ReqID;
        try {
          co_await self->openWS(ctx, std::move(open), std::move(slot));
        } catch (const std::exception& e) {
          self->log_.error("ws tuneli acilirken beklenmeyen hata", "req_id", id, "hata", std::string(e.what()));
        }
      },
      asio::detached);
}

asio::awaitable<void> clientSession::refuseWS(base::Context ctx, std::uint64_t id, std::string message) {
  protocol::WSAccept a{std::string(protocol::TypeWSAccept), id, 0, std::nullopt, "local_unreachable",
                       std::move(message), {}};
  (void)co_await sendControl(std::move(ctx), a, protocol::TypeWSAccept);
}

asio::awaitable<void> clientSession::sendWSClose(base::Context ctx, std::uint64_t id) {
  protocol::WSClose c{std::string(protocol::TypeWSClose), id, {}};
  (void)co_await sendControl(std::move(ctx), c, protocol::TypeWSClose);
}

asio::awaitable<void> clientSession::openWS(base::Context ctx, protocol::WSOpen open, std::shared_ptr<void> slot) {
  const std::uint64_t id = open.ReqID;
  auto refuse = [&](std::string message) {
    log_.warn("ws tuneli acilamadi", "req_id", id, "hata", message);
    return refuseWS(ctx, id, std::move(message));
  };

  const std::string configured = targetFor(open.TunnelID);
  if (configured.empty()) co_return co_await refuse("bu tunel icin yerel hedef tanimli degil");
  if (configured == qappUnavailable) co_return co_await refuse("uygulama calismiyor");
  auto target = parseWSTarget(configured);
  if (!target) co_return co_await refuse("gecersiz hedef: " + target.error().text());
  if (origin::isBlockedTargetHost(target->host)) co_return co_await refuse("SSRF korumasi: hedef engellendi");
  if (!origin::validLocalPath(open.Path) || !validRequestQuery(open.Query)) {
    co_return co_await refuse("gecersiz istek yolu");
  }
  auto request = wsUpgradeRequest(target->dialAddress, open.Path, open.Query, open.Headers);
  if (!request) co_return co_await refuse(request.error().text());
  log_.debug("ws tuneli aciliyor", "req_id", id, "hedef",
             redactQuery(wsRequestURL(target->dialAddress, open.Path, open.Query)));

  auto dial = beginDial(id, ctx);
  auto finishDial = base::defer([&] { dial.finish(); });
  origin::DialOptions options;
  options.portCheck = true;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.WSDial);
  auto socket = co_await origin::guardedDialTCP(dial.ctx, target->dialAddress, std::move(options));
  if (!socket) co_return co_await refuse("yerel servise baglanilamadi: " + socket.error().text());
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);

  std::shared_ptr<localConn> conn;
  if (target->tls) {
    auto tls = wsTLS();
    if (!tls) {
      socket->close(ignored);
      co_return co_await refuse("yerel TLS el sikismasi basarisiz: " + tls.error().text());
    }
    auto secured = co_await wsTLSClient(std::move(*socket), *tls, target->host, dial.ctx, timings_.WSHandshake);
    if (!secured) co_return co_await refuse("yerel TLS el sikismasi basarisiz: " + secured.error().text());
    conn = std::move(*secured);
  } else {
    conn = std::make_shared<tcpConn>(std::move(*socket));
  }

  {
    const auto bound = base::withTimeout(ctx, timings_.WSRequestWrite);
    closeWhenDone guard(bound.ctx, ex_, conn);
    auto written = co_await conn->writeAll(base::asBytes(*request));
    guard.disarm();
    bound.cancel();
    if (!written || guard.fired()) {
      conn->close();
      const auto err = endedBy(guard, bound.ctx, written ? base::Error(errIOTimeout) : written.error());
      co_return co_await refuse("upgrade istegi yazilamadi: " + err.text());
    }
  }

  std::string buffered;
  wsResponseHead head;
  {
    const auto bound = base::withTimeout(ctx, timings_.WSResponseRead);
    closeWhenDone guard(bound.ctx, ex_, conn);
    std::array<std::uint8_t, wsHeadStep> step;
    std::optional<base::Error> failed;
    for (;;) {
      auto got = co_await conn->readSome(step);
      if (!got || guard.fired()) {
        failed = endedBy(guard, bound.ctx, got ? base::Error(errIOTimeout) : got.error());
        break;
      }
      buffered.append(reinterpret_cast<const char*>(step.data()), *got);
      auto parsed = parseWSResponseHead(buffered);
      if (!parsed) {
        failed = std::move(parsed.error());
        break;
      }
      if (*parsed) {
        head = std::move(**parsed);
        break;
      }
    }
    guard.disarm();
    bound.cancel();
    if (failed) {
      conn->close();
      co_return co_await refuse("yerel yanit okunamadi: " + failed->text());
    }
  }

  if (head.status != 101) {
    conn->close();
    log_.warn("yerel servis WebSocket yukseltmesini reddetti", "req_id", id, "durum", head.status);
    protocol::WSAccept a{std::string(protocol::TypeWSAccept), id, head.status, std::move(head.headers),
                         "not_upgraded", "yerel servis WebSocket yukseltmesini reddetti", {}};
    (void)co_await sendControl(ctx, a, protocol::TypeWSAccept);
    co_return;
  }

  const bool credit = offersCredit(open.Caps);
  if (credit) conn = newFlowConn(conn, id, true, false);
  registerWS(id, conn);
  noteConn(id, open.TunnelID);
  tm_->request(open.TunnelID);
  protocol::WSAccept a{std::string(protocol::TypeWSAccept), id, 101, std::move(head.headers), {}, {}, {}};
  if (credit) a.Caps = {"credit"};
  if (auto sent = co_await sendControl(ctx, a, protocol::TypeWSAccept); !sent) {
    log_.debug("ws_accept gonderilemedi", "req_id", id, "hata", sent.error().text());
    closeWS(id);
    co_return;
  }
  if (dial.ctx.done()) {
    // A "ws_close" came while the tunnel was being opened.
    closeWS(id);
    co_return;
  }
  base::Bytes early(buffered.begin() + static_cast<std::ptrdiff_t>(head.size), buffered.end());
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), ctx, id, conn, early = std::move(early),
       slot = std::move(slot)]() mutable -> asio::awaitable<void> {
        try {
          co_await self->readWS(ctx, id, conn, std::move(early), std::move(slot));
        } catch (const std::exception& e) {
          self->log_.error("ws okuyucusunda beklenmeyen hata", "req_id", id, "hata", std::string(e.what()));
          self->closeWS(id);
        }
      },
      asio::detached);
}

asio::awaitable<void> clientSession::readWS(base::Context ctx, std::uint64_t id, std::shared_ptr<localConn> conn,
                                            base::Bytes early, std::shared_ptr<void> slot) {
  const std::string tunnelID = tunnelOfConn(id);
  auto buffer = std::make_unique<std::uint8_t[]>(wsFrameMax);
  const std::span<std::uint8_t> span(buffer.get(), wsFrameMax);
  std::size_t earlyUsed = 0;
  for (;;) {
    std::size_t n = 0;
    if (earlyUsed < early.size()) {
      // What came with the 101 answer goes first.
      n = std::min(wsFrameMax, early.size() - earlyUsed);
      std::memcpy(buffer.get(), early.data() + earlyUsed, n);
      earlyUsed += n;
      if (earlyUsed == early.size()) base::Bytes().swap(early);
    } else {
      auto got = co_await conn->readSome(span);
      if (!got) break;
      n = *got;
    }
    if (n == 0) continue;
    const auto size = static_cast<std::int64_t>(n);
    if (auto credit = co_await flow_->acquireSend(*conn, id, size); !credit) break;
    if (auto sent = co_await sendFrame(ctx, protocol::FrameWSData, id, 0, false, span.first(n)); !sent) break;
    tm_->addOut(tunnelID, size);
  }
  // The tunnel's place is free before the service hears of the close, so
  // that an open it sends in answer is not refused for want of one.
  closeWS(id);
  slot.reset();
  co_await sendWSClose(ctx, id);
  flow_->releaseSend(*conn, id);
}

void clientSession::registerWS(std::uint64_t id, std::shared_ptr<localConn> conn) {
  std::shared_ptr<localConn> previous;
  {
    std::lock_guard lock(wsMu_);
    auto& slot = wsConns_[id];
    previous = std::exchange(slot, std::move(conn));
  }
  // The service reused the id of an open tunnel: the old connection could
  // never be reached again, so it ends here rather than lingering.
  if (previous) previous->close();
}

void clientSession::routeWSData(std::uint64_t id, base::ByteView payload) {
  std::shared_ptr<writeQueue> q;
  {
    std::lock_guard lock(wsMu_);
    auto it = wsConns_.find(id);
    if (it == wsConns_.end()) return;
    auto& slot = wsQ_[id];
    if (!slot) {
      std::weak_ptr<clientSession> weak = weak_from_this();
      slot = flow_->newLocalWriteQueue(it->second, [weak, id](base::Error err) {
        auto self = weak.lock();
        if (!self) return;
        self->log_.warn("ws yazma kuyrugu basarisiz, akis kapatiliyor", "req_id", id, "hata", err.text());
        asio::co_spawn(
            self->ex_,
            [self, id]() -> asio::awaitable<void> {
              co_await self->sendWSClose(base::Context::background(), id);
              self->closeWS(id);
            },
            asio::detached);
      });
    }
    q = slot;
  }
  if (payload.empty()) return;
  tm_->addIn(tunnelOfConn(id), static_cast<std::int64_t>(payload.size()));
  // A refused push fails the queue, whose callback ends the tunnel.
  (void)q->push(base::Bytes(payload.begin(), payload.end()));
}

void clientSession::handleWSClose(std::uint64_t id) {
  cancelDial(id);
  closeWS(id);
}

void clientSession::closeWS(std::uint64_t id) {
  std::shared_ptr<localConn> conn;
  std::shared_ptr<writeQueue> q;
  {
    std::lock_guard lock(wsMu_);
    if (auto it = wsConns_.find(id); it != wsConns_.end()) {
      conn = std::move(it->second);
      wsConns_.erase(it);
    }
    if (auto it = wsQ_.find(id); it != wsQ_.end()) {
      q = std::move(it->second);
      wsQ_.erase(it);
    }
  }
  if (q) q->stop();
  if (conn) {
    forgetConn(id);
    conn->close();
  }
}

void clientSession::closeAllWS() {
  std::unordered_map<std::uint64_t, std::shared_ptr<localConn>> conns;
  std::unordered_map<std::uint64_t, std::shared_ptr<writeQueue>> queues;
  {
    std::lock_guard lock(wsMu_);
    conns.swap(wsConns_);
    queues.swap(wsQ_);
  }
  for (auto& [id, q] : queues) q->stop();
  for (auto& [id, conn] : conns) conn->close();
}

}  // namespace agent::core
