#include "public_stream.hpp"

#include <algorithm>
#include <cctype>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/json.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"
#include "protocol/window_update.hpp"

namespace service::pub {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRetiredStreamsKept = 8192;
// Without credit nothing bounds what the agent sends: a visitor that reads
// far slower than that loses its stream rather than the server its memory.
constexpr std::size_t kDownBacklogMax = 32u << 20;
// Datagrams of a new flow kept until the agent answered its open.
constexpr std::size_t kEarlyDatagrams = 64;
// Buffers handed to the kernel in one write to a visitor.
constexpr std::size_t kGatherMax = 64;

template <class Record>
std::string marshal(const Record& r, std::string_view type) {
  auto text = protocol::Marshal(r, type);
  return text ? std::move(*text) : std::string();
}

std::string endpointText(const asio::ip::address& a, std::uint16_t port) {
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port);
}

// The link's routes for streams, made on first use.
std::shared_ptr<StreamRoutes> routesOf(LinkRoutes& link) {
  if (!link.streams) link.streams = std::make_shared<StreamRoutes>();
  return link.streams;
}

// A frame of the agent's kind with room for `capacity` payload bytes after
// the header, without filling them.
std::string frameBuffer(std::size_t capacity) {
  std::string f;
  f.resize_and_overwrite(protocol::FrameHeaderSize + capacity, [](char*, std::size_t n) { return n; });
  return f;
}

void sealFrame(std::string& f, protocol::FrameKind kind, std::uint64_t id, bool fin, std::size_t payload) {
  f.resize(protocol::FrameHeaderSize + payload);
  protocol::WriteFrameHeader(std::span<std::uint8_t, protocol::FrameHeaderSize>(
                                 reinterpret_cast<std::uint8_t*>(f.data()), protocol::FrameHeaderSize),
                             kind, id, 0, fin ? protocol::FrameFlagFin : 0);
}

protocol::StreamOpen openFor(std::uint64_t id, const std::string& tunnelID, const Options& opts, std::string proto,
                             std::string remote) {
  protocol::StreamOpen o;
  o.Type = std::string(protocol::TypeStreamOpen);
  o.ReqID = id;
  o.TunnelID = tunnelID;
  o.Proto = std::move(proto);
  o.RemoteAddr = std::move(remote);
  if (auto it = opts.streamDest.find(tunnelID); it != opts.streamDest.end()) o.Dest = it->second;
  return o;
}

// One visitor's TCP connection. Up is visitor to agent, down agent to visitor.
class TcpStream final : public StreamPeer, public std::enable_shared_from_this<TcpStream> {
 public:
  TcpStream(Server::Impl& impl, tcp::socket sock, std::shared_ptr<LinkRoutes> link, std::uint64_t id)
      : impl_(impl), sock_(std::move(sock)), link_(link), id_(id), upWake_(impl.ioc.get_executor()),
        downWake_(impl.ioc.get_executor()) {}

  asio::awaitable<void> run(std::string tunnelID) {
    auto self = shared_from_this();
    closer_ = impl_.addCloser(impl_.ioc.get_executor(), [weak = weak_from_this()] {
      if (auto live = weak.lock()) live->end();
    });
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    const auto ep = sock_.remote_endpoint(ec);
    auto open = openFor(id_, tunnelID, impl_.opts, "tcp", ec ? std::string() : endpointText(ep.address(), ep.port()));
    auto link = link_.lock();
    if (!link || link->closed) {
      end();
      co_return;
    }
    if (link->flowControl) open.Caps = {"credit", "half_close"};
    routesOf(*link)->streams.emplace(id_, self);
    link->sendText(marshal(open, protocol::TypeStreamOpen));
    asio::co_spawn(impl_.ioc, down(self), asio::detached);
    co_await up(self);
  }

  void acked(const protocol::StreamAck& ack) override {
    if (acked_ || ended_) return;
    if (!ack.Code.empty()) {
      impl_.opts.log.info("akis reddedildi", "req_id", id_, "kod", ack.Code, "mesaj", ack.Message);
      end();
      return;
    }
    acked_ = true;
    credit_ = std::find(ack.Caps.begin(), ack.Caps.end(), "credit") != ack.Caps.end();
    half_ = std::find(ack.Caps.begin(), ack.Caps.end(), "half_close") != ack.Caps.end();
    upWake_.notify();
  }

  void data(base::ByteView payload) override {
    if (ended_ || downFin_) return;
    if (payload.empty()) {
      // The agent's end of its direction; without half-close an empty frame means nothing.
      if (half_) {
        downFin_ = true;
        downWake_.notify();
      }
      return;
    }
    downBytes_ += payload.size();
    if (!credit_ && downBytes_ > kDownBacklogMax) {
      impl_.opts.log.warn("ziyaretci akisi yetisemiyor, kapatiliyor", "req_id", id_);
      sendClose();
      end();
      return;
    }
    down_.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    downWake_.notify();
  }

  void window(std::int64_t increment) override {
    if (increment <= 0) return;
    window_ = std::min<std::int64_t>(window_ + std::min<std::int64_t>(increment, INT64_MAX / 2), INT64_MAX / 2);
    upWake_.notify();
  }

  void closedByAgent() override {
    agentClosed_ = true;
    upWake_.notify();
    downWake_.notify();
    // What the agent sent before its close still reaches the visitor.
    if (down_.empty()) end();
  }

  void linkLost() override { end(); }

 private:
  bool linkBusy() const { return linkBacklog_ >= kLinkBacklogMax; }
  bool windowShut() const { return credit_ && window_ <= kFrameOverhead; }

  // The unnamed argument keeps the stream alive while the coroutine runs.
  asio::awaitable<void> up(std::shared_ptr<TcpStream>) {
    while (!ended_ && !acked_) co_await upWake_.wait();
    while (!ended_ && !agentClosed_) {
      if (linkBusy() || windowShut()) {
        co_await upWake_.wait();
        continue;
      }
      std::size_t room = kStreamRead;
      if (credit_) room = static_cast<std::size_t>(std::min<std::int64_t>(room, window_ - kFrameOverhead));
      std::string frame = frameBuffer(room);
      auto [ec, n] = co_await sock_.async_read_some(
          asio::buffer(frame.data() + protocol::FrameHeaderSize, room), kTuple);
      if (ended_ || agentClosed_) break;
      if (n > 0) {
        sealFrame(frame, protocol::FrameStreamData, id_, false, n);
        if (credit_) window_ -= static_cast<std::int64_t>(n) + kFrameOverhead;
        submitFrame(std::move(frame), n);
      }
      if (!ec) continue;
      if (ec == asio::error::eof && half_) {
        // The visitor ended its direction only: the agent learns it from an
        // empty frame, and bytes toward the visitor keep flowing.
        std::string fin = frameBuffer(0);
        sealFrame(fin, protocol::FrameStreamData, id_, true, 0);
        submitFrame(std::move(fin), 0);
        upDone_ = true;
        finishIfDone();
        co_return;
      }
      sendClose();
      end();
      co_return;
    }
  }

  asio::awaitable<void> down(std::shared_ptr<TcpStream>) {
    std::vector<asio::const_buffer> gather;
    gather.reserve(kGatherMax);
    while (!ended_) {
      if (down_.empty()) {
        if (agentClosed_) break;
        if (downFin_ && !downDone_) {
          boost::system::error_code ignored;
          sock_.shutdown(tcp::socket::shutdown_send, ignored);
          downDone_ = true;
          finishIfDone();
          continue;
        }
        co_await downWake_.wait();
        continue;
      }
      gather.clear();
      std::size_t count = 0;
      std::size_t bytes = 0;
      for (const auto& chunk : down_) {
        if (count == kGatherMax) break;
        gather.emplace_back(chunk.data(), chunk.size());
        bytes += chunk.size();
        ++count;
      }
      auto [ec, n] = co_await asio::async_write(sock_, gather, kTuple);
      (void)n;
      if (ec) {
        if (!ended_) {
          sendClose();
          end();
        }
        break;
      }
      down_.erase(down_.begin(), down_.begin() + static_cast<std::ptrdiff_t>(count));
      downBytes_ -= bytes;
      grant(static_cast<std::int64_t>(bytes) + static_cast<std::int64_t>(count) * kFrameOverhead);
    }
    if (agentClosed_) end();
  }

  // Credit back to the agent for what the visitor took.
  void grant(std::int64_t cost) {
    if (!credit_) return;
    ungranted_ += cost;
    if (ungranted_ < kGrantStep) return;
    protocol::WindowUpdate wu;
    wu.Type = std::string(protocol::TypeWindowUpdate);
    wu.ReqID = id_;
    wu.Increment = std::exchange(ungranted_, 0);
    if (auto link = link_.lock(); link && !link->closed) link->sendText(marshal(wu, protocol::TypeWindowUpdate));
  }

  void submitFrame(std::string frame, std::size_t payload) {
    auto link = link_.lock();
    if (!link || link->closed) return;
    linkBacklog_ += payload;
    Outgoing item{.kind = Outgoing::Kind::Binary, .data = std::move(frame)};
    item.onDone = [weak = weak_from_this(), payload](bool) {
      if (auto self = weak.lock()) {
        self->linkBacklog_ -= std::min(self->linkBacklog_, payload);
        self->upWake_.notify();
      }
    };
    link->submit(std::move(item));
  }

  // Both directions ended by half-closes: the stream is over.
  void finishIfDone() {
    if (!upDone_ || !downDone_ || ended_) return;
    sendClose();
    end();
  }

  void sendClose() {
    if (closeSent_ || agentClosed_) return;
    closeSent_ = true;
    auto link = link_.lock();
    if (!link || link->closed) return;
    protocol::StreamClose c;
    c.Type = std::string(protocol::TypeStreamClose);
    c.ReqID = id_;
    link->sendText(marshal(c, protocol::TypeStreamClose));
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    down_.clear();
    upWake_.notify();
    downWake_.notify();
    impl_.removeCloser(closer_);
    if (auto link = link_.lock(); link && link->streams) link->streams->forget(id_);
  }

  Server::Impl& impl_;
  tcp::socket sock_;
  std::weak_ptr<LinkRoutes> link_;
  const std::uint64_t id_;
  Notifier upWake_;
  Notifier downWake_;
  std::uint64_t closer_ = 0;
  bool acked_ = false;
  bool credit_ = false;
  bool half_ = false;
  bool ended_ = false;
  bool agentClosed_ = false;
  bool closeSent_ = false;
  bool upDone_ = false;
  bool downFin_ = false;
  bool downDone_ = false;
  std::int64_t window_ = kInitialWindow;
  std::size_t linkBacklog_ = 0;
  std::deque<std::string> down_;
  std::size_t downBytes_ = 0;
  std::int64_t ungranted_ = 0;
};

struct DatagramPort;

// One visitor address of a UDP tunnel.
class UdpFlow final : public StreamPeer, public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(std::shared_ptr<DatagramPort> port, std::shared_ptr<LinkRoutes> link, std::uint64_t id, udp::endpoint peer)
      : port_(std::move(port)), link_(link), id_(id), peer_(peer) {}

  std::uint64_t id() const { return id_; }
  void fromVisitor(base::ByteView payload);
  void acked(const protocol::StreamAck& ack) override;
  void data(base::ByteView payload) override;
  void window(std::int64_t) override {}
  void closedByAgent() override { end(false); }
  void linkLost() override { end(false); }
  void end(bool tellAgent);
  asio::awaitable<void> watchIdle(std::shared_ptr<UdpFlow> self, Millis idle);

 private:
  void send(base::ByteView payload);

  std::shared_ptr<DatagramPort> port_;
  std::weak_ptr<LinkRoutes> link_;
  const std::uint64_t id_;
  const udp::endpoint peer_;
  bool acked_ = false;
  bool ended_ = false;
  std::deque<std::string> early_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::unique_ptr<asio::steady_timer> idleTimer_;
};

struct DatagramPort {
  Server::Impl& impl;
  std::shared_ptr<udp::socket> sock;
  std::string tunnelID;
  std::map<udp::endpoint, std::shared_ptr<UdpFlow>> flows;
};

void UdpFlow::send(base::ByteView payload) {
  auto link = link_.lock();
  if (!link || link->closed) return;
  std::string frame = frameBuffer(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + protocol::FrameHeaderSize);
  sealFrame(frame, protocol::FrameDatagram, id_, false, payload.size());
  link->submit(Outgoing{.kind = Outgoing::Kind::Binary, .data = std::move(frame)});
}

void UdpFlow::fromVisitor(base::ByteView payload) {
  if (ended_) return;
  last_ = std::chrono::steady_clock::now();
  if (acked_) {
    send(payload);
  } else if (early_.size() < kEarlyDatagrams) {
    early_.emplace_back(base::asText(payload));
  }
}

void UdpFlow::acked(const protocol::StreamAck& ack) {
  if (acked_ || ended_) return;
  if (!ack.Code.empty()) {
    port_->impl.opts.log.info("udp akisi reddedildi", "req_id", id_, "kod", ack.Code, "mesaj", ack.Message);
    end(false);
    return;
  }
  acked_ = true;
  for (const auto& d : early_) send(base::asBytes(d));
  early_.clear();
}

void UdpFlow::data(base::ByteView payload) {
  if (ended_) return;
  last_ = std::chrono::steady_clock::now();
  // A datagram the visitor's socket cannot take now is lost, as on any UDP path.
  boost::system::error_code ignored;
  port_->sock->send_to(asio::buffer(payload.data(), payload.size()), peer_, 0, ignored);
}

void UdpFlow::end(bool tellAgent) {
  if (ended_) return;
  ended_ = true;
  early_.clear();
  if (idleTimer_) idleTimer_->cancel();
  if (auto it = port_->flows.find(peer_); it != port_->flows.end() && it->second.get() == this) port_->flows.erase(it);
  auto link = link_.lock();
  if (!link) return;
  if (tellAgent && !link->closed) {
    protocol::StreamClose c;
    c.Type = std::string(protocol::TypeStreamClose);
    c.ReqID = id_;
    link->sendText(marshal(c, protocol::TypeStreamClose));
  }
  if (link->streams) link->streams->forget(id_);
}

asio::awaitable<void> UdpFlow::watchIdle(std::shared_ptr<UdpFlow>, Millis idle) {
  idleTimer_ = std::make_unique<asio::steady_timer>(port_->sock->get_executor());
  while (!ended_) {
    idleTimer_->expires_at(last_ + idle);
    (void)co_await idleTimer_->async_wait(kTuple);
    if (ended_) break;
    if (std::chrono::steady_clock::now() >= last_ + idle) {
      port_->impl.opts.log.info("udp akisi bosta kaldi, kapatiliyor", "req_id", id_);
      end(true);
    }
  }
}

}  // namespace

std::string_view publicKindOf(std::string_view target) {
  std::string lower(target.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view t = lower;
  if (t.starts_with("tcp://") || t.starts_with("subnet:")) return "tcp";
  if (t.starts_with("udp://")) return "udp";
  return "http";
}

bool StreamRoutes::deliver(const Message& m) {
  if (streams.empty() && retired.empty()) return false;
  if (m.binary) {
    auto frame = protocol::DecodeBodyFrame(base::asBytes(m.data));
    if (!frame || (frame->kind != protocol::FrameStreamData && frame->kind != protocol::FrameDatagram)) return false;
    auto it = streams.find(frame->id);
    if (it == streams.end()) return retired.contains(frame->id);
    it->second->data(frame->payload);
    return true;
  }
  if (m.type != protocol::TypeStreamAck && m.type != protocol::TypeStreamClose &&
      m.type != protocol::TypeWindowUpdate)
    return false;
  protocol::StreamClose idOnly;
  if (!base::json::decode(m.data, idOnly)) return false;
  auto it = streams.find(idOnly.ReqID);
  if (it == streams.end()) return retired.contains(idOnly.ReqID);
  auto peer = it->second;  // the call may forget it
  if (m.type == protocol::TypeStreamAck) {
    protocol::StreamAck ack;
    (void)base::json::decode(m.data, ack);
    peer->acked(ack);
  } else if (m.type == protocol::TypeStreamClose) {
    peer->closedByAgent();
  } else {
    protocol::WindowUpdate wu;
    (void)base::json::decode(m.data, wu);
    peer->window(wu.Increment);
  }
  return true;
}

void StreamRoutes::linkClosed() {
  auto open = std::move(streams);
  streams.clear();
  for (auto& [id, peer] : open) peer->linkLost();
}

void StreamRoutes::forget(std::uint64_t id) {
  if (streams.erase(id) == 0) return;
  if (retired.insert(id).second) retiredOrder.push_back(id);
  while (retiredOrder.size() > kRetiredStreamsKept) {
    retired.erase(retiredOrder.front());
    retiredOrder.pop_front();
  }
}

asio::awaitable<void> publicStreamAcceptLoop(Server::Impl& impl, std::size_t index) {
  auto& listener = impl.publicListeners[index];
  while (auto socket = co_await nextVisitor(impl, *listener.acceptor, impl.ioc)) {
    auto link = impl.publicSide.currentLink();
    if (!link) {
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    auto stream = std::make_shared<TcpStream>(impl, std::move(*socket), link, link->nextID++);
    asio::co_spawn(impl.ioc, stream->run(listener.tunnelID), asio::detached);
  }
}

asio::awaitable<void> publicDatagramLoop(Server::Impl& impl, std::size_t index) {
  auto& listener = impl.publicListeners[index];
  auto port = std::make_shared<DatagramPort>(DatagramPort{impl, listener.udp, listener.tunnelID, {}});
  std::vector<std::uint8_t> buf(64 * 1024);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await port->sock->async_receive_from(asio::buffer(buf), from, kTuple);
    if (impl.stopping || ec == asio::error::operation_aborted || !port->sock->is_open()) break;
    if (ec) continue;  // an ICMP error of an earlier send to a visitor
    const base::ByteView payload(buf.data(), n);
    if (auto it = port->flows.find(from); it != port->flows.end()) {
      it->second->fromVisitor(payload);
      continue;
    }
    auto link = impl.publicSide.currentLink();
    if (!link) continue;
    auto flow = std::make_shared<UdpFlow>(port, link, link->nextID++, from);
    auto open = openFor(flow->id(), port->tunnelID, impl.opts, "udp", endpointText(from.address(), from.port()));
    port->flows.emplace(from, flow);
    routesOf(*link)->streams.emplace(open.ReqID, flow);
    link->sendText(marshal(open, protocol::TypeStreamOpen));
    flow->fromVisitor(payload);
    asio::co_spawn(impl.ioc, flow->watchIdle(flow, impl.opts.udpFlowIdle), asio::detached);
  }
  auto flows = std::move(port->flows);
  for (auto& [ep, flow] : flows) flow->linkLost();
}

}  // namespace service::pub
