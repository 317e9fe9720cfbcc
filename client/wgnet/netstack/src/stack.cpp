// The stack's life cycle and its packet path.
#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include "base/log.hpp"
#include "base/sprintf.hpp"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "lwip_port.hpp"
#include "stack_impl.hpp"

namespace netstack {

namespace asio = boost::asio;

namespace {

// lwIP's state is global: one open stack per process.
std::atomic<bool> stackOpen{false};
std::once_flag lwipInitOnce;

// Inbound packets handed to lwIP per turn of the stack thread, so that
// timers and callers' jobs get their turn in a flood.
constexpr std::size_t kInboundTurn = 128;
constexpr std::size_t kDeviceBatch = 64;
// lwIP's timers are due every 250 ms at most; a shorter tick keeps TCP's
// retransmissions punctual.
constexpr auto kMaxTick = std::chrono::milliseconds(50);

class StackDevice final : public tun::Device {
 public:
  explicit StackDevice(std::shared_ptr<Stack::Impl> impl) : impl_(std::move(impl)) {}
  ~StackDevice() override { impl_->close(); }

  base::Result<std::size_t> Read(std::span<const std::span<std::byte>> bufs, std::span<std::size_t> sizes,
                                 std::size_t offset) override {
    return impl_->deviceRead(bufs, sizes, offset);
  }
  base::Result<std::size_t> Write(std::span<const std::span<const std::byte>> bufs, std::size_t offset) override {
    return impl_->deviceWrite(bufs, offset);
  }
  base::Result<int> MTU() override { return impl_->mtu; }
  base::Result<std::string> Name() override { return std::string("netstack"); }
  base::Result<tun::Event> NextEvent() override {
    std::unique_lock lock(mu_);
    if (!upReported_ && !impl_->closed()) {
      upReported_ = true;
      return tun::Event::Up;
    }
    lock.unlock();
    // Nothing changes on a user-space interface but its end.
    impl_->awaitClose();
    return base::fail(tun::errClosed());
  }
  int File() override { return -1; }
  base::Result<void> Close() override {
    impl_->close();
    return {};
  }
  std::size_t BatchSize() override { return kDeviceBatch; }

 private:
  std::shared_ptr<Stack::Impl> impl_;
  std::mutex mu_;
  bool upReported_ = false;  // guarded by mu_
};

}  // namespace

Stack::Impl::Impl(asio::ip::address_v4 addr, int m, Options opts)
    : address(addr),
      mtu(m),
      options(opts),
      inbound_(opts.packetQueue),
      outbound_(opts.packetQueue),
      work_(asio::make_work_guard(ioc_)),
      timer_(ioc_) {}

Stack::Impl::~Impl() { close(); }

base::Result<void> Stack::Impl::start() {
  thread_ = std::thread([this] {
    lwipport::bindCoreThread();
    ioc_.run();
    lwipport::releaseCoreThread();
  });
  std::promise<void> ready;
  asio::post(ioc_, [this, &ready] {
    setup();
    ready.set_value();
  });
  ready.get_future().wait();
  return {};
}

void Stack::Impl::setup() {
  std::call_once(lwipInitOnce, [] { lwip_init(); });
  lwipport::rekeyISN();
  ip4_addr_t ip, mask, gw;
  ip4_addr_set_u32(&ip, lwip_htonl(address.to_uint()));
  ip4_addr_set_u32(&mask, 0xffffffffu);
  ip4_addr_set_zero(&gw);
  netif_add(&netif_, &ip, &mask, &gw, this, &Impl::netifInit, ip4_input);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  netifAdded_ = true;
  armTimer();
}

err_t Stack::Impl::netifInit(struct netif* nif) {
  auto* self = static_cast<Impl*>(nif->state);
  nif->name[0] = 'q';
  nif->name[1] = 'n';
  nif->mtu = static_cast<u16_t>(self->mtu);
  nif->output = &Impl::netifOutput;
  nif->flags = 0;
  return ERR_OK;
}

err_t Stack::Impl::netifOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<Impl*>(nif->state);
  std::vector<std::byte> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  // A full queue drops like a full link would; TCP sends again.
  (void)self->outbound_.tryPush(std::move(packet));
  return ERR_OK;
}

void Stack::Impl::armTimer() {
  const auto sleep = std::chrono::milliseconds(sys_timeouts_sleeptime());
  timer_.expires_after(std::min<std::chrono::milliseconds>(sleep, kMaxTick));
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || tornDown_) return;
    sys_check_timeouts();
    armTimer();
  });
}

base::Result<std::size_t> Stack::Impl::deviceRead(std::span<const std::span<std::byte>> bufs,
                                                  std::span<std::size_t> sizes, std::size_t offset) {
  const auto max = std::min(bufs.size(), sizes.size());
  if (max == 0) return std::size_t{0};
  std::size_t n = 0;
  const auto got = outbound_.waitTake(max, [] { return false; }, [&](const std::vector<std::byte>& packet) {
    const auto room = bufs[n].size() > offset ? bufs[n].size() - offset : 0;
    const auto len = std::min(room, packet.size());
    if (len > 0) std::memcpy(bufs[n].data() + offset, packet.data(), len);
    sizes[n++] = len;
  });
  if (!got) return base::fail(tun::errClosed());
  return *got;
}

base::Result<std::size_t> Stack::Impl::deviceWrite(std::span<const std::span<const std::byte>> bufs,
                                                   std::size_t offset) {
  if (closed()) return base::fail(tun::errClosed());
  std::size_t n = 0;
  for (const auto& buf : bufs) {
    if (buf.size() < offset)
      return base::fail(base::sprintf("netstack: %d baytlik tampon, ofset %d", buf.size(), offset));
    const auto packet = buf.subspan(offset);
    // Dropped when full, like a congested link: the senders' TCP backs off.
    (void)inbound_.tryPush(std::vector<std::byte>(packet.begin(), packet.end()));
    ++n;
  }
  if (!drainPosted_.exchange(true)) {
    if (!post([this] { drainInbound(); })) drainPosted_ = false;
  }
  return n;
}

void Stack::Impl::drainInbound() {
  drainPosted_ = false;
  if (tornDown_) return;
  std::vector<std::vector<std::byte>> packets;
  packets.reserve(kInboundTurn);
  inbound_.popInto(packets, kInboundTurn);
  for (const auto& packet : packets) {
    if (packet.empty() || packet.size() > 0xffff) continue;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) continue;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  if (packets.size() == kInboundTurn && !drainPosted_.exchange(true)) asio::post(ioc_, [this] { drainInbound(); });
}

bool Stack::Impl::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  asio::post(ioc_, [this, fn = std::move(fn)] {
    if (!tornDown_) fn();
  });
  return true;
}

void Stack::Impl::track(std::shared_ptr<detail::Tracked> t) {
  auto* key = t.get();
  tracked_.emplace(key, std::move(t));
}

void Stack::Impl::untrack(detail::Tracked* t) { tracked_.erase(t); }

void Stack::Impl::teardown() {
  // Each abort may untrack itself: work on a copy.
  auto all = std::move(tracked_);
  tracked_.clear();
  for (auto& [key, t] : all) t->abortForClose();
  // What lwIP still holds without us (connections closed by their users that
  // are still sending their last bytes, TIME_WAIT) goes too: lwIP's tables are
  // global, and the next stack of this process must find its ports free.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  if (netifAdded_) netif_remove(&netif_);
  netifAdded_ = false;
  timer_.cancel();
  tornDown_ = true;
}

bool Stack::Impl::closed() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void Stack::Impl::awaitClose() {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [this] { return closing_; });
}

void Stack::Impl::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  closedCv_.notify_all();
  inbound_.close();
  outbound_.close();
  if (thread_.joinable()) {
    asio::post(ioc_, [this] { teardown(); });
    work_.reset();
    thread_.join();
  }
  stackOpen = false;
}

Counters Stack::Impl::counters() const { return Counters{inbound_.dropped(), outbound_.dropped(), udpDropped.load()}; }

Stack::Stack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stack::~Stack() { impl_->close(); }
asio::ip::address_v4 Stack::Address() const { return impl_->address; }
Counters Stack::counters() const { return impl_->counters(); }
void Stack::Close() { impl_->close(); }

base::Result<Created> Create(asio::ip::address_v4 address, int mtu, Options options) {
  if (mtu < 576 || mtu > 65535) return base::fail(base::sprintf("netstack: gecersiz MTU %d", mtu));
  if (address.is_unspecified()) return base::fail(base::Error("netstack: adres bos"));
  if (stackOpen.exchange(true)) return base::fail(base::Error("netstack: bu surecte zaten acik bir yigin var"));
  auto impl = std::make_shared<Stack::Impl>(address, mtu, options);
  if (auto started = impl->start(); !started) {
    impl->close();
    return base::fail(started.error());
  }
  return Created{std::make_unique<StackDevice>(impl), std::make_unique<Stack>(impl)};
}

}  // namespace netstack
