// WebSocket tunnels inside the agent: the visitor's upgrade replayed to the
// local service, then a byte relay both ways until either side ends it.
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "base/done_watch.hpp"
#include "base/scope.hpp"
#include "flow/tcp_conn.hpp"
#include "link/tls.hpp"
#include "origin/guards.hpp"
#include "protocol/message_type.hpp"
#include "tunnels/ws_tls_conn.hpp"
#include "tunnels/ws_tunnels.hpp"
#include "tunnels/ws_wire.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these long coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::tunnels {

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
base::Error endedBy(const base::DoneWatch& guard, const base::Context& bound, base::Error own) {
  if (!guard.fired()) return own;
  if (auto err = bound.err(); err && !err->is(base::errDeadlineExceeded)) return *err;
  return errIOTimeout;
}

}  // namespace

wsTunnels::wsTunnels(std::shared_ptr<session::sessionSender> send, std::shared_ptr<const targetTable> targets,
                     std::shared_ptr<tunnelMetrics> metrics)
    : send_(std::move(send)),
      targets_(std::move(targets)),
      tm_(std::move(metrics), targets_),
      table_(send_->timings().WSMaxTunnels) {}

base::Result<std::shared_ptr<link::TlsConfig>> wsTunnels::wsTLS() {
  std::lock_guard lock(tlsMu_);
  if (!tls_) {
    auto made = link::setupTLS("");
    if (!made) return base::fail(std::move(made.error()));
    tls_ = std::move(*made);
  }
  return tls_;
}

void wsTunnels::handleWSOpen(const base::Context& ctx, protocol::WSOpen open) {
  auto self = shared_from_this();
  const std::uint64_t id = open.ReqID;
  auto entry = table_.reserve(id, open.TunnelID, false, ctx, tm_.meter(open.TunnelID));
  if (!entry) {
    send_->log().warn("ws tunel siniri dolu, acma reddedildi", "req_id", id);
    send_->spawn("ws tuneli reddedilirken beklenmeyen hata", [self, ctx, id]() {
      return self->refuseWS(ctx, id, "yerel servise baglanilamadi: WebSocket tunel siniri dolu");
    });
    return;
  }
  // Whether the service has had its "ws_accept": an open that throws before
  // it is refused, one that throws after it is closed.
  auto answered = std::make_shared<bool>(false);
  auto onThrow = [self, ctx, entry, answered](const std::string& error) {
    if (*answered) {
      self->endTunnel(entry, true);
      return;
    }
    if (!self->table_.close(entry)) return;
    self->send_->spawn("ws tuneli reddedilirken beklenmeyen hata", [self, ctx, id = entry->id, error]() {
      return self->refuseWS(ctx, id, "yerel servise baglanilamadi: " + error);
    });
  };
  send_->spawn(
      "ws tuneli acilirken beklenmeyen hata",
      [self, ctx, open = std::move(open), entry, answered]() mutable {
        return self->openWS(ctx, std::move(open), entry, answered);
      },
      std::move(onThrow));
}

asio::awaitable<void> wsTunnels::refuseWS(base::Context ctx, std::uint64_t id, std::string message) {
  protocol::WSAccept a{
      std::string(protocol::TypeWSAccept), id, 0, std::nullopt, "local_unreachable", std::move(message), {}};
  (void)co_await send_->sendControl(std::move(ctx), a, protocol::TypeWSAccept);
}

asio::awaitable<void> wsTunnels::sendWSClose(base::Context ctx, std::uint64_t id) {
  protocol::WSClose c{std::string(protocol::TypeWSClose), id, {}};
  (void)co_await send_->sendControl(std::move(ctx), c, protocol::TypeWSClose);
}

void wsTunnels::endTunnel(const entryPtr& entry, bool tellService) {
  if (!table_.close(entry) || !tellService) return;
  send_->spawn("ws tuneli kapatilirken beklenmeyen hata", [self = shared_from_this(), id = entry->id]() {
    return self->sendWSClose(base::Context::background(), id);
  });
}

asio::awaitable<void> wsTunnels::openWS(base::Context ctx, protocol::WSOpen open, entryPtr entry,
                                        std::shared_ptr<bool> answered) {
  const std::uint64_t id = open.ReqID;
  const auto& log = send_->log();
  const auto& timings = send_->timings();
  const auto& ex = send_->executor();
  // A refused open leaves nothing behind; its place is free before the
  // service hears of it. An open whose id a newer open took says nothing.
  auto refuse = [&](std::string message) -> asio::awaitable<void> {
    log.warn("ws tuneli acilamadi", "req_id", id, "hata", message);
    if (!table_.close(entry)) co_return;
    *answered = true;
    co_await refuseWS(ctx, id, std::move(message));
  };

  const std::string configured = targets_->targetFor(open.TunnelID);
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
  log.debug("ws tuneli aciliyor", "req_id", id, "hedef",
            redactQuery(wsRequestURL(target->dialAddress, open.Path, open.Query)));

  // The entry's context ends with a "ws_close", a configuration change or
  // the link: it bounds the dial and the handshake.
  origin::DialOptions options;
  options.portCheck = true;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings.WSDial);
  auto socket = co_await origin::guardedDialTCP(entry->ctx, target->dialAddress, std::move(options));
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
    auto secured = co_await wsTLSClient(std::move(*socket), *tls, target->host, entry->ctx, timings.WSHandshake);
    if (!secured) co_return co_await refuse("yerel TLS el sikismasi basarisiz: " + secured.error().text());
    conn = std::move(*secured);
  } else {
    conn = std::make_shared<tcpConn>(std::move(*socket));
  }

  {
    const auto bound = base::withTimeout(ctx, timings.WSRequestWrite);
    base::DoneWatch guard(bound.ctx, ex, [conn] { conn->close(); });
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
    const auto bound = base::withTimeout(ctx, timings.WSResponseRead);
    base::DoneWatch guard(bound.ctx, ex, [conn] { conn->close(); });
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
    log.warn("yerel servis WebSocket yukseltmesini reddetti", "req_id", id, "durum", head.status);
    if (!table_.close(entry)) co_return;
    *answered = true;
    protocol::WSAccept a{std::string(protocol::TypeWSAccept),
                         id,
                         head.status,
                         std::move(head.headers),
                         "not_upgraded",
                         "yerel servis WebSocket yukseltmesini reddetti",
                         {}};
    (void)co_await send_->sendControl(ctx, a, protocol::TypeWSAccept);
    co_return;
  }

  const bool credit = offersCredit(open.Caps);
  if (credit) {
    conn = newFlowConn(conn, id, true, false);
    // Whatever credit an earlier tunnel of this id left is not this one's.
    send_->flow().windows()->release(id);
  }
  // A close that came during the open lets the 101 answer go out, and the
  // tunnel ends at once: no reader, no "ws_close" of ours.
  const bool attached = table_.attach(entry, conn);
  if (attached) entry->meter.request();
  protocol::WSAccept a{std::string(protocol::TypeWSAccept), id, 101, std::move(head.headers), {}, {}, {}};
  if (credit) a.Caps = {"credit"};
  if (!attached && !table_.close(entry)) co_return;
  *answered = true;
  if (auto sent = co_await send_->sendControl(ctx, a, protocol::TypeWSAccept); !sent) {
    log.debug("ws_accept gonderilemedi", "req_id", id, "hata", sent.error().text());
    endTunnel(entry, false);
    co_return;
  }
  if (!attached || entry->ctx.done()) {
    endTunnel(entry, false);
    co_return;
  }
  base::Bytes early(buffered.begin() + static_cast<std::ptrdiff_t>(head.size), buffered.end());
  send_->spawn(
      "ws okuyucusunda beklenmeyen hata",
      [self = shared_from_this(), ctx, entry, conn, early = std::move(early)]() mutable {
        return self->readWS(ctx, entry, conn, std::move(early));
      },
      [self = shared_from_this(), entry](const std::string&) { self->endTunnel(entry, true); });
}

asio::awaitable<void> wsTunnels::readWS(base::Context ctx, entryPtr entry, std::shared_ptr<localConn> conn,
                                        base::Bytes early) {
  const std::uint64_t id = entry->id;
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
    if (auto credit = co_await send_->flow().acquireSend(*conn, id, size); !credit) break;
    if (auto sent = co_await send_->sendFrame(ctx, protocol::FrameWSData, id, 0, false, span.first(n)); !sent) break;
    entry->meter.addOut(size);
  }
  // The tunnel's place is free before the service hears of the close, so
  // that an open it sends in answer is not refused for want of one. A
  // tunnel whose id was taken by a newer one speaks no more for it.
  if (!table_.close(entry)) co_return;
  co_await sendWSClose(ctx, id);
  send_->flow().releaseSend(*conn, id);
}

void wsTunnels::routeWSData(std::uint64_t id, base::ByteView payload) {
  auto open = table_.find(id);
  if (!open) return;
  std::weak_ptr<wsTunnels> weak = weak_from_this();
  std::weak_ptr<tunnelEntry> weakEntry = open->entry;
  auto q = table_.queueOf(open->entry, [&] {
    return send_->flow().newLocalWriteQueue(open->conn, [weak, weakEntry, id](base::Error err) {
      auto self = weak.lock();
      auto entry = weakEntry.lock();
      if (!self || !entry) return;
      self->send_->log().warn("ws yazma kuyrugu basarisiz, akis kapatiliyor", "req_id", id, "hata", err.text());
      // Closing the connection ends the reader, which tells the service.
      (void)self->table_.close(entry);
    });
  });
  if (!q || payload.empty()) return;
  open->entry->meter.addIn(static_cast<std::int64_t>(payload.size()));
  // A refused push fails the queue, whose callback ends the tunnel.
  (void)q->push(base::Bytes(payload.begin(), payload.end()));
}

void wsTunnels::handleWSClose(std::uint64_t id) { table_.closeID(id); }

}  // namespace agent::tunnels
