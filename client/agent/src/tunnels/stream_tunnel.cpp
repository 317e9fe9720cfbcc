// TCP and UDP stream tunnels: one raw connection, or one datagram flow,
// between a visitor of the service and a local target, relayed as frames of
// kind 4 (bytes) or 5 (one datagram each) until either side closes it.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "flow/flow_conn.hpp"
#include "flow/tcp_conn.hpp"
#include "origin/guards.hpp"
#include "protocol/message_type.hpp"
#include "tunnels/stream_addr.hpp"
#include "tunnels/stream_tunnels.hpp"
#include "tunnels/stream_udp.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::tunnels {

namespace asio = boost::asio;

namespace {

// What one read of the local side may return, and so the largest frame sent.
constexpr std::size_t streamChunk = 32 * 1024;
// Datagrams of the whole link that may wait for a full local socket.
constexpr std::size_t maxDatagramsWaiting = 256;

bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The host of a dial address; the address itself when it does not split.
std::string hostOf(const std::string& addr) {
  auto hp = origin::splitHostPort(addr);
  return hp ? hp->host : addr;
}

}  // namespace

streamTunnels::streamTunnels(std::shared_ptr<session::sessionSender> send, std::shared_ptr<const targetTable> targets,
                             std::shared_ptr<tunnelMetrics> metrics, std::shared_ptr<udpDropCounter> drops)
    : send_(std::move(send)),
      targets_(std::move(targets)),
      tm_(std::move(metrics), targets_),
      drops_(std::move(drops)) {}

void streamTunnels::handleStreamOpen(const base::Context& ctx, const protocol::StreamOpen& open) {
  auto self = shared_from_this();
  const std::uint64_t id = open.ReqID;
  auto entry = table_.reserve(id, open.TunnelID, open.Proto == "udp", ctx, tm_.meter(open.TunnelID));
  if (!entry) {
    send_->log().warn("akis siniri asildi, acma reddedildi", "req_id", id);
    send_->spawn("akis reddedilirken beklenmeyen hata", [self, ctx, id]() {
      return self->refuseStream(ctx, id, "yerel hedefe baglanilamadi: acik akis siniri asildi");
    });
    return;
  }
  send_->spawn(
      "akis islenirken beklenmeyen hata", [self, ctx, open, entry]() { return self->openStream(ctx, open, entry); },
      [self, ctx, entry](const std::string& error) {
        // Before its acknowledgement the stream is refused, after it closed.
        const bool acked = static_cast<bool>(self->table_.find(entry->id));
        if (!self->table_.close(entry)) return;
        self->send_->spawn("akis reddedilirken beklenmeyen hata", [self, ctx, id = entry->id, error, acked]() {
          return acked ? self->sendStreamClose(ctx, id)
                       : self->refuseStream(ctx, id, "yerel hedefe baglanilamadi: " + error);
        });
      });
}

asio::awaitable<void> streamTunnels::refuseStream(base::Context ctx, std::uint64_t id, std::string message) {
  protocol::StreamAck ack{std::string(protocol::TypeStreamAck), id, "local_unreachable", std::move(message), {}};
  (void)co_await send_->sendControl(std::move(ctx), ack, protocol::TypeStreamAck);
}

asio::awaitable<void> streamTunnels::sendStreamClose(base::Context ctx, std::uint64_t id) {
  protocol::StreamClose close{std::string(protocol::TypeStreamClose), id, {}};
  (void)co_await send_->sendControl(std::move(ctx), close, protocol::TypeStreamClose);
}

asio::awaitable<void> streamTunnels::openStream(base::Context ctx, protocol::StreamOpen open, entryPtr entry) {
  const std::uint64_t id = open.ReqID;
  const auto& timings = send_->timings();
  // A refused open leaves nothing behind; an open whose id a newer open
  // took says nothing.
  auto refuse = [&](std::string message) -> asio::awaitable<void> {
    if (table_.close(entry)) co_await refuseStream(ctx, id, std::move(message));
  };

  const std::string target = targets_->targetFor(open.TunnelID);
  if (target == qappUnavailable) co_return co_await refuse("uygulama calismiyor");
  auto addr = resolveStreamAddr(target, open.Dest);
  if (!addr) co_return co_await refuse(addr.error().text());
  if (origin::isBlockedTargetHost(hostOf(*addr))) co_return co_await refuse("SSRF korumasi: hedef engellendi");
  const bool udp = entry->datagram;

  // The entry's context ends with a "stream_close", a configuration change
  // or the link: it bounds the dial.
  origin::DialOptions options;
  options.portCheck = false;  // raw streams may reach any port; the host guards still apply
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings.StreamDial);
  std::shared_ptr<localConn> conn;
  std::optional<base::Error> dialErr;
  if (udp) {
    auto sock = co_await origin::guardedDialUDP(entry->ctx, *addr, options);
    if (sock) {
      // A datagram too large for a frame is dropped by the read and counted here.
      conn = std::make_shared<udpConn>(std::move(*sock), timings.StreamUDPIdle,
                                       [weak = weak_from_this(), weakEntry = std::weak_ptr<tunnelEntry>(entry)] {
                                         auto self = weak.lock();
                                         auto e = weakEntry.lock();
                                         if (self && e) self->dropDatagram(e);
                                       });
    } else {
      dialErr = std::move(sock.error());
    }
  } else {
    auto sock = co_await origin::guardedDialTCP(entry->ctx, *addr, options);
    if (sock) {
      boost::system::error_code ignored;
      sock->set_option(asio::ip::tcp::no_delay(true), ignored);
      conn = std::make_shared<tcpConn>(std::move(*sock));
    } else {
      dialErr = std::move(sock.error());
    }
  }
  if (dialErr) co_return co_await refuse("yerel hedefe baglanilamadi: " + dialErr->text());

  std::vector<std::string> caps;
  if (!udp) {
    const bool credit = hasCap(open.Caps, "credit");
    const bool half = hasCap(open.Caps, "half_close");
    if (credit) caps.emplace_back("credit");
    if (half) caps.emplace_back("half_close");
    if (credit || half) conn = newFlowConn(std::move(conn), id, credit, half);
    // Whatever credit an earlier stream of this id left is not this one's.
    if (credit) send_->flow().windows()->release(id);
  }
  // A "stream_close" that came while the dial ran: nobody waits for this stream.
  if (!table_.attach(entry, conn)) co_return;
  entry->meter.request();

  protocol::StreamAck ack{std::string(protocol::TypeStreamAck), id, {}, {}, std::move(caps)};
  (void)co_await send_->sendControl(ctx, ack, protocol::TypeStreamAck);

  send_->spawn(
      "akis islenirken beklenmeyen hata",
      [self = shared_from_this(), ctx, entry, conn]() { return self->readStream(ctx, entry, conn); },
      [self = shared_from_this(), ctx, entry](const std::string&) {
        if (!self->table_.close(entry)) return;
        self->send_->spawn("akis kapatilirken beklenmeyen hata",
                           [self, ctx, id = entry->id]() { return self->sendStreamClose(ctx, id); });
      });
}

asio::awaitable<void> streamTunnels::readStream(base::Context ctx, entryPtr entry, std::shared_ptr<localConn> conn) {
  const std::uint64_t id = entry->id;
  const bool udp = entry->datagram;
  const auto kind = udp ? protocol::FrameDatagram : protocol::FrameStreamData;
  const auto* fc = dynamic_cast<const flowConn*>(conn.get());
  auto& flow = send_->flow();
  base::Bytes buf(streamChunk);
  for (;;) {
    auto got = co_await conn->readSome(buf);
    if (!got) {
      if (fc != nullptr && fc->half() && got.error().is(errEOF)) {
        // The local side ended its direction only; the service's stays open.
        (void)co_await send_->sendFrame(ctx, protocol::FrameStreamData, id, 0, true, {});
        if (table_.current(entry)) flow.releaseSend(*conn, id);
        co_return;
      }
      break;
    }
    const std::size_t n = *got;
    if (n == 0) continue;
    if (!co_await flow.acquireSend(*conn, id, static_cast<std::int64_t>(n))) break;
    if (!co_await send_->sendFrame(ctx, kind, id, 0, false, base::ByteView(buf.data(), n))) {
      if (udp) dropDatagram(entry);
      break;
    }
    entry->meter.addOut(static_cast<std::int64_t>(n));
  }
  // The stream's place is free before the service hears of the close. A
  // stream whose id was taken by a newer one speaks no more for it.
  if (!table_.close(entry)) co_return;
  co_await sendStreamClose(ctx, id);
  flow.releaseSend(*conn, id);
}

void streamTunnels::dropDatagram(const entryPtr& entry) {
  if (entry->meter.counts()) drops_->add(entry->tunnelID, 1);
}

void streamTunnels::routeStreamData(std::uint8_t kind, std::uint64_t id, base::ByteView payload) {
  (void)kind;
  auto open = table_.find(id);
  if (!open) return;
  const auto& entry = open->entry;
  entry->meter.addIn(static_cast<std::int64_t>(payload.size()));
  if (entry->datagram) {
    writeDatagram(entry, open->conn, payload);
    return;
  }
  if (!payload.empty()) {
    // A full queue fails itself, and its failure ends the stream.
    if (auto q = queueOf(entry, open->conn)) (void)q->push(base::Bytes(payload.begin(), payload.end()));
    return;
  }
  auto* fc = dynamic_cast<flowConn*>(open->conn.get());
  if (fc == nullptr || !fc->half()) return;
  fc->setPeerEOF();
  if (auto q = queueOf(entry, open->conn)) q->finish();
}

void streamTunnels::writeDatagram(const entryPtr& entry, const std::shared_ptr<localConn>& conn,
                                  base::ByteView payload) {
  auto* uc = dynamic_cast<udpConn*>(conn.get());
  if (uc == nullptr) return;
  auto sent = uc->send(payload);
  if (sent) return;
  if (sent.error().is(errWouldBlock) && datagramsWaiting_.fetch_add(1) < maxDatagramsWaiting) {
    // The local socket's buffer is full: the datagram gets the write limit in
    // a task of its own, so that the read loop does not wait for it.
    send_->spawn("akis islenirken beklenmeyen hata",
                 [self = shared_from_this(), entry, conn,
                  data = base::Bytes(payload.begin(), payload.end())]() -> asio::awaitable<void> {
                   auto written = co_await writeWithTimeout(*conn, data, self->send_->timings().StreamUDPWrite);
                   self->datagramsWaiting_.fetch_sub(1);
                   if (written) co_return;
                   self->dropDatagram(entry);
                   (void)self->table_.close(entry);
                 });
    return;
  }
  if (sent.error().is(errWouldBlock)) datagramsWaiting_.fetch_sub(1);
  dropDatagram(entry);
  (void)table_.close(entry);
}

std::shared_ptr<writeQueue> streamTunnels::queueOf(const entryPtr& entry, const std::shared_ptr<localConn>& conn) {
  return table_.queueOf(entry, [&] {
    std::weak_ptr<streamTunnels> weak = weak_from_this();
    std::weak_ptr<tunnelEntry> weakEntry = entry;
    return send_->flow().newLocalWriteQueue(conn, [weak, weakEntry](base::Error err) {
      auto self = weak.lock();
      auto entry = weakEntry.lock();
      if (!self || !entry) return;
      self->send_->log().warn("akis yazma kuyrugu basarisiz, akis kapatiliyor", "req_id", entry->id, "hata",
                              err.text());
      // Closing the connection ends the reader, which tells the service.
      (void)self->table_.close(entry);
    });
  });
}

void streamTunnels::handleStreamClose(std::uint64_t id) {
  auto open = table_.find(id);
  if (!open) {
    // Still being opened (the dial ends), or unknown.
    table_.closeID(id);
    return;
  }
  const auto& entry = open->entry;
  auto q = table_.queueIfAny(entry);
  if (!q || entry->datagram) {
    (void)table_.close(entry);
    return;
  }
  // The queue stops only together with the connection's close, which ends
  // the flowConn's context: waiting on that context covers both.
  auto fc = std::dynamic_pointer_cast<flowConn>(open->conn);
  const auto& timings = send_->timings();
  if (fc && fc->half() && fc->peerEOF()) {
    send_->spawn("akis islenirken beklenmeyen hata",
                 [self = shared_from_this(), entry, fc, wait = timings.StreamFinWait]() -> asio::awaitable<void> {
                   auto limit = base::withTimeout(fc->context(), wait);
                   co_await waitEither(limit.ctx, fc->finDone().context());
                   limit.cancel();
                   (void)self->table_.close(entry);
                 });
    return;
  }
  q->finish();
  send_->spawn("akis islenirken beklenmeyen hata",
               [self = shared_from_this(), entry, grace = timings.StreamCloseGrace]() -> asio::awaitable<void> {
                 asio::steady_timer timer(self->send_->executor(), grace);
                 co_await timer.async_wait(asio::use_awaitable);
                 (void)self->table_.close(entry);
               });
}

}  // namespace agent::tunnels
