// TCP and UDP stream tunnels: one raw connection, or one datagram flow,
// between a visitor of the service and a local target, relayed as frames of
// kind 4 (bytes) or 5 (one datagram each) until either side closes it.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/context_asio.hpp"
#include "base/scope.hpp"
#include "core/client_session.hpp"
#include "core/stream_addr.hpp"
#include "core/stream_udp.hpp"
#include "flow/flow_conn.hpp"
#include "flow/tcp_conn.hpp"
#include "origin/guards.hpp"
#include "protocol/message_type.hpp"

// g++ 12 pairs Asio's coroutine-frame delete with the wrong allocation once
// these coroutines are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace agent::core {

namespace asio = boost::asio;

namespace {

// What one read of the local side may return, and so the largest frame sent.
constexpr std::size_t streamChunk = 32 * 1024;
// Datagrams of the whole session that may wait for a full local socket.
constexpr std::size_t maxDatagramsWaiting = 256;

bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The host of a dial address; the address itself when it does not split.
std::string hostOf(const std::string& addr) {
  auto hp = origin::splitHostPort(addr);
  return hp ? hp->host : addr;
}

template <class Body>
void spawnGuarded(const asio::any_io_executor& ex, const base::Logger& log, Body body) {
  asio::co_spawn(
      ex,
      [body = std::move(body), log]() -> asio::awaitable<void> {
        try {
          co_await body();
        } catch (const std::exception& e) {
          log.error("akis islenirken beklenmeyen hata", "hata", std::string(e.what()));
        }
      },
      asio::detached);
}

}  // namespace

void clientSession::handleStreamOpen(const base::Context& ctx, const protocol::StreamOpen& open) {
  spawnGuarded(ex_, log_, [self = shared_from_this(), ctx, open]() { return self->openStream(ctx, open); });
}

asio::awaitable<void> clientSession::refuseStream(base::Context ctx, std::uint64_t id, std::string message) {
  protocol::StreamAck ack{std::string(protocol::TypeStreamAck), id, "local_unreachable", std::move(message), {}};
  (void)co_await sendControl(std::move(ctx), ack, protocol::TypeStreamAck);
}

asio::awaitable<void> clientSession::sendStreamClose(base::Context ctx, std::uint64_t id) {
  protocol::StreamClose close{std::string(protocol::TypeStreamClose), id, {}};
  (void)co_await sendControl(std::move(ctx), close, protocol::TypeStreamClose);
}

asio::awaitable<void> clientSession::openStream(base::Context ctx, protocol::StreamOpen open) {
  const std::uint64_t id = open.ReqID;
  if (streamSlots_.fetch_add(1) >= maxStreams) {
    streamSlots_.fetch_sub(1);
    log_.warn("akis siniri asildi, acma reddedildi", "req_id", id);
    co_await refuseStream(ctx, id, "yerel hedefe baglanilamadi: acik akis siniri asildi");
    co_return;
  }
  // From registerStream on, closeStream gives the slot back.
  bool registered = false;
  auto slot = base::defer([this, &registered] {
    if (!registered) streamSlots_.fetch_sub(1);
  });

  const std::string target = targetFor(open.TunnelID);
  if (target == qappUnavailable) {
    co_await refuseStream(ctx, id, "uygulama calismiyor");
    co_return;
  }
  auto addr = resolveStreamAddr(target, open.Dest);
  if (!addr) {
    co_await refuseStream(ctx, id, addr.error().text());
    co_return;
  }
  if (origin::isBlockedTargetHost(hostOf(*addr))) {
    co_await refuseStream(ctx, id, "SSRF korumasi: hedef engellendi");
    co_return;
  }
  const bool udp = open.Proto == "udp";

  auto dial = beginDial(id, ctx);
  auto endDial = base::defer([&dial] { dial.finish(); });
  origin::DialOptions options;
  options.portCheck = false;  // raw streams may reach any port; the host guards still apply
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.StreamDial);
  std::shared_ptr<localConn> conn;
  std::optional<base::Error> dialErr;
  if (udp) {
    auto sock = co_await origin::guardedDialUDP(dial.ctx, *addr, options);
    if (sock) {
      conn = std::make_shared<udpConn>(std::move(*sock), timings_.StreamUDPIdle,
                                       udpDrops.counter(weak_from_this(), open.TunnelID));
    } else {
      dialErr = std::move(sock.error());
    }
  } else {
    auto sock = co_await origin::guardedDialTCP(dial.ctx, *addr, options);
    if (sock) {
      boost::system::error_code ignored;
      sock->set_option(asio::ip::tcp::no_delay(true), ignored);
      conn = std::make_shared<tcpConn>(std::move(*sock));
    } else {
      dialErr = std::move(sock.error());
    }
  }
  if (dialErr) {
    co_await refuseStream(ctx, id, "yerel hedefe baglanilamadi: " + dialErr->text());
    co_return;
  }
  // A "stream_close" came while the dial ran: nobody waits for this stream.
  if (dial.ctx.done()) {
    conn->close();
    co_return;
  }

  std::vector<std::string> caps;
  if (!udp) {
    const bool credit = hasCap(open.Caps, "credit");
    const bool half = hasCap(open.Caps, "half_close");
    if (credit) caps.emplace_back("credit");
    if (half) caps.emplace_back("half_close");
    if (credit || half) conn = newFlowConn(std::move(conn), id, credit, half);
  }
  if (udp) {
    std::lock_guard lock(streamMu_);
    streamTunnels_[id] = open.TunnelID;
  }
  registerStream(id, conn);
  registered = true;
  noteConn(id, open.TunnelID);
  tm_->request(open.TunnelID);
  // A close that found the dial cancelled but nothing registered yet would
  // otherwise leave this stream open with nobody to end it.
  if (dial.ctx.done()) {
    closeStream(id);
    co_return;
  }

  protocol::StreamAck ack{std::string(protocol::TypeStreamAck), id, {}, {}, std::move(caps)};
  (void)co_await sendControl(ctx, ack, protocol::TypeStreamAck);

  const auto kind = udp ? protocol::FrameDatagram : protocol::FrameStreamData;
  spawnGuarded(ex_, log_, [self = shared_from_this(), ctx, id, conn, kind, tunnel = open.TunnelID]() {
    return self->readStream(ctx, id, conn, kind, tunnel);
  });
}

asio::awaitable<void> clientSession::readStream(base::Context ctx, std::uint64_t id, std::shared_ptr<localConn> conn,
                                                protocol::FrameKind kind, std::string tunnelID) {
  const bool udp = kind == protocol::FrameDatagram;
  const auto* fc = dynamic_cast<const flowConn*>(conn.get());
  base::Bytes buf(streamChunk);
  for (;;) {
    auto got = co_await conn->readSome(buf);
    if (!got) {
      if (fc != nullptr && fc->half() && got.error().is(errEOF)) {
        // The local side ended its direction only; the service's stays open.
        (void)co_await sendFrame(ctx, protocol::FrameStreamData, id, 0, true, {});
        flow_->releaseSend(*conn, id);
        co_return;
      }
      break;
    }
    const std::size_t n = *got;
    if (n == 0) continue;
    if (!co_await flow_->acquireSend(*conn, id, static_cast<std::int64_t>(n))) break;
    if (!co_await sendFrame(ctx, kind, id, 0, false, base::ByteView(buf.data(), n))) {
      if (udp) udpDrops.add(tunnelID, 1);
      break;
    }
    tm_->addOut(tunnelID, static_cast<std::int64_t>(n));
  }
  // The stream's place is free before the service hears of the close.
  closeStream(id);
  co_await sendStreamClose(ctx, id);
  flow_->releaseSend(*conn, id);
}

void clientSession::routeStreamData(std::uint8_t kind, std::uint64_t id, base::ByteView payload) {
  (void)kind;
  std::shared_ptr<localConn> conn;
  std::optional<std::string> udpTunnel;
  {
    std::lock_guard lock(streamMu_);
    auto it = streamConns_.find(id);
    if (it == streamConns_.end()) return;
    conn = it->second;
    if (auto t = streamTunnels_.find(id); t != streamTunnels_.end()) udpTunnel = t->second;
  }
  if (udpTunnel) {
    tm_->addIn(*udpTunnel, static_cast<std::int64_t>(payload.size()));
    writeDatagram(id, conn, *udpTunnel, payload);
    return;
  }
  tm_->addIn(tunnelOfConn(id), static_cast<std::int64_t>(payload.size()));
  if (!payload.empty()) {
    // A full queue fails itself, and its failure ends the stream.
    (void)streamQueue(id, conn)->push(base::Bytes(payload.begin(), payload.end()));
    return;
  }
  auto* fc = dynamic_cast<flowConn*>(conn.get());
  if (fc == nullptr || !fc->half()) return;
  fc->setPeerEOF();
  streamQueue(id, conn)->finish();
}

void clientSession::writeDatagram(std::uint64_t id, const std::shared_ptr<localConn>& conn,
                                  const std::string& tunnelID, base::ByteView payload) {
  auto* uc = dynamic_cast<udpConn*>(conn.get());
  if (uc == nullptr) return;
  auto sent = uc->send(payload);
  if (sent) return;
  if (sent.error().is(errWouldBlock) && datagramsWaiting_.fetch_add(1) < maxDatagramsWaiting) {
    // The local socket's buffer is full: the datagram gets the write limit in
    // a task of its own, so that the read loop does not wait for it.
    spawnGuarded(ex_, log_,
                 [self = shared_from_this(), id, conn, tunnelID, data = base::Bytes(payload.begin(), payload.end())]()
                     -> asio::awaitable<void> {
                   auto written = co_await writeWithTimeout(*conn, data, self->timings_.StreamUDPWrite);
                   self->datagramsWaiting_.fetch_sub(1);
                   if (written) co_return;
                   self->udpDrops.add(tunnelID, 1);
                   self->closeStream(id);
                 });
    return;
  }
  if (sent.error().is(errWouldBlock)) datagramsWaiting_.fetch_sub(1);
  udpDrops.add(tunnelID, 1);
  closeStream(id);
}

std::shared_ptr<writeQueue> clientSession::streamQueue(std::uint64_t id, const std::shared_ptr<localConn>& conn) {
  bool open = false;
  {
    std::lock_guard lock(streamMu_);
    if (auto it = streamQ_.find(id); it != streamQ_.end()) return it->second;
    open = streamConns_.contains(id);
  }
  std::shared_ptr<writeQueue> q;
  if (open) {
    std::weak_ptr<clientSession> weak = weak_from_this();
    q = flow_->newLocalWriteQueue(conn, [weak, id](base::Error err) {
      auto self = weak.lock();
      if (!self) return;
      self->log_.warn("akis yazma kuyrugu basarisiz, akis kapatiliyor", "req_id", id, "hata", err.text());
      spawnGuarded(self->ex_, self->log_, [self, id]() -> asio::awaitable<void> {
        co_await self->sendStreamClose(base::Context::background(), id);
        self->closeStream(id);
      });
    });
  } else {
    // The stream is being closed: what still arrives for it is dropped.
    q = flow_->newWriteQueue([](base::ByteView, base::Duration) -> asio::awaitable<base::Result<void>> {
      co_return base::Result<void>();
    }, {}, {});
    q->stop();
    return q;
  }
  std::shared_ptr<writeQueue> existing;
  {
    std::lock_guard lock(streamMu_);
    if (!streamConns_.contains(id)) {
      existing = nullptr;
    } else if (auto [it, inserted] = streamQ_.try_emplace(id, q); !inserted) {
      existing = it->second;
    } else {
      return q;
    }
  }
  // Closed or given a queue meanwhile: this one is not needed.
  q->stop();
  return existing ? existing : q;
}

void clientSession::handleStreamClose(std::uint64_t id) {
  cancelDial(id);
  std::shared_ptr<writeQueue> q;
  std::shared_ptr<localConn> conn;
  bool udp = false;
  {
    std::lock_guard lock(streamMu_);
    if (auto it = streamQ_.find(id); it != streamQ_.end()) q = it->second;
    if (auto it = streamConns_.find(id); it != streamConns_.end()) conn = it->second;
    udp = streamTunnels_.contains(id);
  }
  if (!q || udp || !conn) {
    closeStream(id);
    return;
  }
  // The queue stops only together with the connection's close, which ends
  // the flowConn's context: waiting on that context covers both.
  auto fc = std::dynamic_pointer_cast<flowConn>(conn);
  if (fc && fc->half() && fc->peerEOF()) {
    spawnGuarded(ex_, log_, [self = shared_from_this(), id, fc]() -> asio::awaitable<void> {
      auto limit = base::withTimeout(fc->context(), self->timings_.StreamFinWait);
      co_await waitEither(limit.ctx, fc->finDone().context());
      limit.cancel();
      self->closeStream(id);
    });
    return;
  }
  q->finish();
  spawnGuarded(ex_, log_, [self = shared_from_this(), id]() -> asio::awaitable<void> {
    asio::steady_timer timer(self->ex_, self->timings_.StreamCloseGrace);
    co_await timer.async_wait(asio::use_awaitable);
    self->closeStream(id);
  });
}

void clientSession::registerStream(std::uint64_t id, std::shared_ptr<localConn> conn) {
  std::shared_ptr<localConn> old;
  std::shared_ptr<writeQueue> oldQ;
  {
    std::lock_guard lock(streamMu_);
    old = std::exchange(streamConns_[id], std::move(conn));
    if (old) {
      if (auto it = streamQ_.find(id); it != streamQ_.end()) {
        oldQ = std::move(it->second);
        streamQ_.erase(it);
      }
    }
  }
  // The service reused the id of an open stream: the older one ends here.
  if (oldQ) oldQ->stop();
  if (old) {
    old->close();
    streamSlots_.fetch_sub(1);
  }
}

void clientSession::closeStream(std::uint64_t id) {
  std::shared_ptr<localConn> conn;
  std::shared_ptr<writeQueue> q;
  {
    std::lock_guard lock(streamMu_);
    if (auto it = streamConns_.find(id); it != streamConns_.end()) {
      conn = std::move(it->second);
      streamConns_.erase(it);
    }
    streamTunnels_.erase(id);
    if (auto it = streamQ_.find(id); it != streamQ_.end()) {
      q = std::move(it->second);
      streamQ_.erase(it);
    }
  }
  if (q) q->stop();
  if (conn) {
    forgetConn(id);
    conn->close();
    streamSlots_.fetch_sub(1);
  }
}

void clientSession::closeAllStreams() {
  std::unordered_map<std::uint64_t, std::shared_ptr<localConn>> conns;
  std::unordered_map<std::uint64_t, std::shared_ptr<writeQueue>> queues;
  {
    std::lock_guard lock(streamMu_);
    conns.swap(streamConns_);
    streamTunnels_.clear();
    queues.swap(streamQ_);
  }
  for (auto& [id, q] : queues) q->stop();
  for (auto& [id, conn] : conns) conn->close();
  streamSlots_.fetch_sub(conns.size());
}

}  // namespace agent::core
