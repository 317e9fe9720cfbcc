// The node's life cycle: registration, start, failure, readiness and close.
#include "wgnet/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <cstring>

#include "base/base64.hpp"
#include "base/context_asio.hpp"
#include "base/json.hpp"
#include "base/sprintf.hpp"
#include "direct_conn.hpp"
#include "filter.hpp"
#include "netstack/stack.hpp"
#include "node_engine.hpp"
#include "node_tun.hpp"
#include "path_mgr.hpp"
#include "share_server.hpp"
#include "switch_lock.hpp"
#include "wgnet/direct_env.hpp"
#include "wgnet/relay_bind.hpp"

namespace wgnet {

namespace asio = boost::asio;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hexOf(const KeyBytes& b) {
  std::string out;
  out.reserve(64);
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// The device's lines, as the node's debug lines "wireguard: <text>". The
// device has no verbose lines of its own: what it logs are its errors.
class deviceLogSink final : public base::LogSink {
 public:
  explicit deviceLogSink(base::Logger nodeLog) : nodeLog_(std::move(nodeLog)) {}
  void write(std::string_view) override {}
  void handle(const base::LogRecord& record, std::string_view) override {
    if (!nodeLog_.enabled(base::Level::Debug)) return;
    std::string text = "wireguard: ";
    text.append(record.message);
    for (const auto& a : record.attrs) {
      text.push_back(' ');
      text.append(a.key);
      text.push_back('=');
      text.append(a.value.text());
    }
    nodeLog_.debug(text);
  }

 private:
  base::Logger nodeLog_;
};

base::Logger deviceLogger(const base::Logger& nodeLog) {
  return base::Logger(base::LoggerOptions{.sink = std::make_shared<deviceLogSink>(nodeLog),
                                          .level = std::make_shared<base::LevelVar>(base::Level::Debug),
                                          .clock = [] { return base::Time(); }});
}

bool allowLoopbackByEnv() {
  const char* v = std::getenv("QUARNO_NET_ALLOW_LOOPBACK");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

namespace detail {

int nodeMTU(std::int64_t announced) {
  return announced >= 576 && announced <= 1500 ? static_cast<int>(announced) : 1380;
}

base::Result<std::string> hexKey(std::string_view b64) {
  auto raw = base::decodeBase64(b64);
  if (!raw || raw->size() != 32) return base::fail("gecersiz es anahtari");
  KeyBytes k{};
  std::memcpy(k.data(), raw->data(), 32);
  return hexOf(k);
}

std::shared_ptr<Node> newNodeWith(asio::any_io_executor ex, std::optional<base::Logger> log,
                                  std::shared_ptr<Transport> tr, std::string name, Key key,
                                  std::shared_ptr<const nodeEngine> engine) {
  auto node = std::make_shared<Node>(ex, log ? *log : base::defaultLogger(), std::move(tr), std::move(name), key,
                                     std::move(engine));
  return node;
}

}  // namespace detail

std::shared_ptr<Node> NewNode(asio::any_io_executor ex, std::optional<base::Logger> log, std::shared_ptr<Transport> tr,
                              std::string name, Key key) {
  return detail::newNodeWith(std::move(ex), std::move(log), std::move(tr), std::move(name), key, detail::realEngine());
}

Node::Node(asio::any_io_executor ex, base::Logger log, std::shared_ptr<Transport> tr, std::string name, Key key,
           std::shared_ptr<const detail::nodeEngine> engine)
    : ex_(ex),
      log_(std::move(log)),
      tr_(std::move(tr)),
      key_(key),
      name_(std::move(name)),
      bind_(relayBind::make()),
      engine_(std::move(engine)),
      switch_(std::make_unique<detail::switchLock>()),
      ready_(base::withCancel(base::Context())),
      failed_(base::withCancel(base::Context())),
      stop_(base::withCancel(base::Context())),
      closeDone_(base::withCancel(base::Context())) {
  if (auto d = GenerateDiscoKey()) {
    disco_ = *d;
    DisableDirect = DirectDisabledByEnv();
  } else {
    DisableDirect = true;
  }
  AllowLoopbackCandidates = allowLoopbackByEnv();
  // The pump holds the bind and the transport, not the node, and ends on stop.
  asio::co_spawn(ex, relayBind::pumpOut(bind_, stop_.ctx, tr_), asio::detached);
}

Node::~Node() { Close(); }

asio::awaitable<base::Result<void>> Node::Register(base::Context ctx) {
  protocol::NetRegister msg{.Type = "net_register", .WGPub = key_.PublicB64(), .Name = name_};
  if (!DisableDirect && disco_) msg.DiscoPub = disco_->PubB64();
  co_return co_await tr_->SendControl(std::move(ctx), msg, "net_register");
}

void Node::HandleControl(const base::Context&, std::string_view type, std::string_view message) {
  if (type == "net_registered") {
    protocol::NetRegistered reg;
    if (!base::json::decode(message, reg)) return;
    if (auto r = start(reg); !r) fail(r.error());
  } else if (type == "net_map") {
    protocol::NetMap map;
    if (!base::json::decode(message, map)) return;
    applyMap(map);
  } else if (type == "net_error") {
    protocol::NetError e;
    if (!base::json::decode(message, e)) return;
    fail(base::Error(base::sprintf("sunucu: %s (%s)", e.Message, e.Code)));
  } else if (type == "net_share_result") {
    protocol::NetShareResult r;
    if (!base::json::decode(message, r)) return;
    shareResult(r);
  } else if (type == "net_punch") {
    protocol::NetPunch p;
    if (!base::json::decode(message, p)) return;
    std::shared_ptr<pathMgr> pm;
    {
      std::lock_guard lock(mu_);
      pm = pm_;
    }
    // A relay-only node has nobody to punch with.
    if (pm) pm->punch(p.PeerWGPub, p.Endpoints);
  }
}

void Node::HandleFrame(std::uint64_t relayID, base::ByteView payload) { bind_->deliver(relayID, payload); }

base::Result<void> Node::start(const protocol::NetRegistered& reg) {
  auto parsed = wireguard::IpAddr::parse(reg.IP);
  if (!parsed) return base::fail(parsed.error());
  // The stack serves one IPv4 interface; an IPv6 own address cannot be served.
  if (!parsed->is4()) return base::fail(base::sprintf("quarno net adresi IPv4 degil: %q", reg.IP));
  std::array<std::uint8_t, 4> b4{};
  std::memcpy(b4.data(), parsed->bytes().data(), 4);
  const auto self = asio::ip::address_v4(b4);
  const int mtu = detail::nodeMTU(reg.MTU);

  std::lock_guard lock(mu_);
  if (dev_ || closed_) return {};
  auto created = engine_->makeStack(self, mtu);
  if (!created) return base::fail(created.error());
  if (reg.Punch && !DisableDirect) startDirectLocked(reg);
  std::shared_ptr<tun::Device> tunDev = std::move(created->device);
  if (auto r = newDeviceLocked(std::move(tunDev)); !r) {
    // The device closes the TUN device; the stack goes with it here.
    if (created->stack) created->stack->Close();
    return r;
  }
  serverTun_ = reg.TUN;
  serverALog_ = reg.ALog;
  mtu_ = mtu;
  // The resolver's address is defined for an IPv4 pool only: any other pool
  // counts as none.
  if (auto p = wireguard::Prefix::parse(reg.Pool); p && p->addr().is4()) pool_ = *p;
  tnet_ = std::move(created->stack);
  selfIP_ = self;
  if (tnet_) shares_ = detail::shareServer::make(ex_, log_, tnet_);
  state_.Self = protocol::NetPeer{.NodeID = reg.NodeID, .IP = reg.IP, .Name = reg.Name, .Kind = reg.Kind};
  log_.info("quarno net dugumu hazir", "ip", reg.IP, "ad", reg.Name, "mtu", mtu);
  return {};
}

base::Result<void> Node::newDeviceLocked(std::shared_ptr<tun::Device> tunDev) {
  auto dev = engine_->makeDevice(std::move(tunDev), bind_, deviceLogger(log_));
  if (auto r = dev->IpcSet("private_key=" + hexOf(key_.bytes) + "\n"); !r) {
    dev->Close();
    return r;
  }
  if (auto r = dev->Up(); !r) {
    dev->Close();
    return r;
  }
  dev_ = std::move(dev);
  return {};
}

void Node::fail(base::Error err) {
  std::lock_guard lock(mu_);
  if (failErr_) return;
  failErr_ = std::move(err);
  failed_.cancel();
}

asio::awaitable<base::Result<void>> Node::WaitReady(base::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  const auto self = shared_from_this();  // the waiter may outlive the caller's handle
  auto answer = [&]() -> std::optional<base::Result<void>> {
    if (ready_.ctx.done()) return base::Result<void>();
    if (failed_.ctx.done()) {
      std::lock_guard lock(mu_);
      return base::fail(*failErr_);
    }
    if (ctx.done()) return base::fail(*ctx.err());
    return std::nullopt;
  };
  if (auto a = answer()) co_return *a;
  co_await (base::waitDone(ready_.ctx) || base::waitDone(failed_.ctx) || base::waitDone(ctx));
  co_return *answer();
}

std::pair<base::Context, std::function<std::optional<base::Error>()>> Node::Failed() const {
  std::weak_ptr<const Node> self = weak_from_this();
  return {failed_.ctx, [self]() -> std::optional<base::Error> {
            auto n = self.lock();
            if (!n) return std::nullopt;
            std::lock_guard lock(n->mu_);
            return n->failErr_;
          }};
}

netmap::NetState Node::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<netstack::Stack> Node::UserStack() const {
  std::lock_guard lock(mu_);
  return tnet_;
}

void Node::Close() {
  std::unique_ptr<detail::nodeDevice> dev;
  std::shared_ptr<netstack::Stack> tnet;
  std::shared_ptr<detail::shareServer> shares;
  std::vector<UndoFn> undo;
  std::shared_ptr<detail::directConn> dc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dev = std::move(dev_);
    tnet = std::move(tnet_);
    shares = std::move(shares_);
    undo.swap(tunUndo_);
    tunOn_ = false;
    stopAccessLogLocked();
    filt_.reset();
    dc = std::move(dc_);
    pm_.reset();
  }
  stop_.cancel();
  // Joins the socket's reader, which hands packets to the device.
  if (dc) dc->Close();
  if (shares) shares->closeAll();
  if (dev) dev->Close();
  // The device closed the stack's TUN side; closing the stack as well waits
  // for its thread, so the process's one stack is free when Close returns.
  if (tnet) tnet->Close();
  if (undo.empty()) {
    closeDone_.cancel();
    return;
  }
  // The undo steps run system commands: awaited by a task, never here.
  asio::co_spawn(ex_, detail::runUndo(std::move(undo)),
                 [done = closeDone_.cancel](const std::exception_ptr&) { done(); });
}

asio::awaitable<void> Node::Closed() {
  const auto self = shared_from_this();
  co_await base::waitDone(closeDone_.ctx);
  // A switch that met the closing takes its own steps back before it lets go.
  const auto idle = co_await switch_->acquire();
}

}  // namespace wgnet
