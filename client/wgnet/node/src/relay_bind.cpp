#include "wgnet/relay_bind.hpp"

#include <algorithm>
#include <cstring>

#include "base/context_asio.hpp"
#include "frame_pool.hpp"

namespace wgnet {

wireguard::EndpointBytes relayEP::DstToBytes() const {
  wireguard::EndpointBytes out;
  const auto b = ip.bytes();
  std::copy(b.begin(), b.end(), out.data.begin());
  out.size = static_cast<std::uint8_t>(b.size());
  return out;
}

std::string relayEP::DstToString() const { return (ip.is4() ? ip.toString() : "[" + ip.toString() + "]") + ":1"; }

std::shared_ptr<relayBind> relayBind::make(std::shared_ptr<detail::framePool> pool) {
  return std::make_shared<relayBind>(token{}, std::move(pool));
}

relayBind::relayBind(token, std::shared_ptr<detail::framePool> pool)
    : pool_(pool ? std::move(pool) : detail::framePool::process()), in_(kQueueCapacity), out_(kQueueCapacity) {}

relayBind::~relayBind() = default;

base::Result<wireguard::OpenedBind> relayBind::Open(std::uint16_t) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    done_ = done;
  }
  // The receive function holds the bind: the device may keep it past the
  // node's last reference while its receive thread winds down.
  auto receive = [self = shared_from_this(), done](std::span<const std::span<std::byte>> bufs,
                                                   std::span<std::size_t> sizes,
                                                   std::span<std::shared_ptr<wireguard::Endpoint>> eps)
      -> base::Result<std::size_t> {
    if (bufs.empty() || sizes.empty() || eps.empty()) return std::size_t{0};
    wireguard::IpAddr from;
    const auto got = self->in_.waitTake(
        1, [&done] { return done->load(std::memory_order_acquire); },
        [&](const inPkt& p) {
          const auto n = std::min(bufs[0].size(), p.buf.size());
          std::memcpy(bufs[0].data(), p.buf.data(), n);
          sizes[0] = n;
          from = p.ip;
        });
    if (!got) return base::fail(wireguard::errBindClosed());
    auto* reuse = dynamic_cast<relayEP*>(eps[0].get());
    if (reuse != nullptr && eps[0].use_count() == 1) {
      reuse->ip = from;
    } else {
      eps[0] = std::make_shared<relayEP>(from);
    }
    return std::size_t{1};
  };
  wireguard::OpenedBind opened;
  opened.receivers.push_back(std::move(receive));
  opened.port = 1;
  return opened;
}

base::Result<void> relayBind::Close() {
  std::lock_guard lock(mu_);
  if (done_ && !done_->exchange(true, std::memory_order_acq_rel)) in_.wake();
  return {};
}

base::Result<void> relayBind::SetMark(std::uint32_t) { return {}; }

base::Result<std::shared_ptr<wireguard::Endpoint>> relayBind::ParseEndpoint(std::string_view text) {
  auto parsed = wireguard::AddrPort::parse(text);
  if (!parsed) return base::fail(std::move(parsed.error()));
  return std::shared_ptr<wireguard::Endpoint>(std::make_shared<relayEP>(parsed->addr));
}

void relayBind::attachDirect(directRoute direct) { direct_ = std::move(direct); }

bool relayBind::tryDirect(const wireguard::IpAddr& peer, std::span<const std::byte> packet) {
  if (!direct_ || !direct_->route || !direct_->send) return false;
  const auto to = direct_->route(peer);
  if (!to) return false;
  if (direct_->send(*to, packet)) {
    directTx_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (direct_->failDirect) direct_->failDirect(peer, *to);
  return false;
}

base::Result<void> relayBind::Send(std::span<const std::span<const std::byte>> bufs, const wireguard::Endpoint& ep) {
  const auto* to = dynamic_cast<const relayEP*>(&ep);
  if (to == nullptr) return base::fail("beklenmeyen endpoint");
  const std::uint64_t id = protocol::IPToRelayID(to->ip.bytes());
  for (const auto& packet : bufs) {
    if (tryDirect(to->ip, packet)) continue;
    if (packet.size() > kMaxPacket) continue;
    // Checked before a buffer is taken, so that a full queue costs no
    // allocation; a push that still loses a race frees its buffer.
    if (out_.size() >= out_.capacity()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto frame = pool_->take();
    const auto seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    protocol::WriteFrameHeader(std::span<std::uint8_t, protocol::FrameHeaderSize>(frame->data.data(),
                                                                                  protocol::FrameHeaderSize),
                               protocol::FrameNetRelay, id, seq, 0);
    if (!packet.empty()) std::memcpy(frame->data.data() + protocol::FrameHeaderSize, packet.data(), packet.size());
    frame->len = protocol::FrameHeaderSize + packet.size();
    if (out_.tryPush(std::move(frame))) {
      relayTx_.fetch_add(1, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return {};
}

void relayBind::queueIn(const wireguard::IpAddr& from, base::ByteView packet) {
  if (packet.size() > kMaxPacket) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto* p = reinterpret_cast<const std::byte*>(packet.data());
  if (!in_.tryPush(inPkt{from, std::vector<std::byte>(p, p + packet.size())}))
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

void relayBind::deliver(std::uint64_t relayID, base::ByteView payload) {
  relayRx_.fetch_add(1, std::memory_order_relaxed);
  const auto low = static_cast<std::uint32_t>(relayID);
  const std::array<std::uint8_t, 4> addr{static_cast<std::uint8_t>(low >> 24), static_cast<std::uint8_t>(low >> 16),
                                         static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low)};
  queueIn(wireguard::IpAddr::v4(addr), payload);
}

void relayBind::deliverIP(const wireguard::IpAddr& peer, base::ByteView packet) { queueIn(peer, packet); }

TrafficCounts relayBind::TrafficStats() const {
  return TrafficCounts{directTx_.load(std::memory_order_relaxed), relayTx_.load(std::memory_order_relaxed),
                       relayRx_.load(std::memory_order_relaxed)};
}

boost::asio::awaitable<void> relayBind::pumpOut(std::shared_ptr<relayBind> self, base::Context stop,
                                                std::shared_ptr<Transport> tr) {
  std::vector<frameRef> batch;
  std::vector<base::ByteView> frames;
  for (;;) {
    auto first = co_await base::awaitPop(stop, self->out_);
    if (!first) co_return;
    std::size_t bytes = (*first)->len;
    batch.push_back(std::move(*first));
    // Stops while a whole frame still fits, so a batch never passes the bound.
    while (bytes + kMaxFrame <= kMaxBatchBytes) {
      auto next = self->out_.tryPop();
      if (!next) break;
      bytes += (*next)->len;
      batch.push_back(std::move(*next));
    }
    frames.clear();
    for (const auto& f : batch) frames.push_back(f->frame());
    // A failed send (link down, write time-out) loses these packets; the
    // link's end closes the node.
    (void)co_await tr->SendBinaryBatch(base::Context::background(), frames);
    for (auto& f : batch) self->pool_->give(std::move(f));
    batch.clear();
  }
}

}  // namespace wgnet
