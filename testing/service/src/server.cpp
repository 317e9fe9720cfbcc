#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/run_polling.hpp"
#include "base/sprintf.hpp"
#include "net_coordinator.hpp"
#include "public_stream.hpp"
#include "public_terminal.hpp"
#include "server_impl.hpp"
#include "upgrade_check.hpp"

namespace service {

namespace asio = boost::asio;
using asio::ip::tcp;

Server::Impl::Impl(Options options)
    : opts(std::move(options)),
      token(opts.token),
      versions(opts.acceptedVersions),
      handshake(opts.handshake),
      pingEvery(opts.pingEvery),
      deviceCert(opts.deviceCert),
      deviceLogin(opts.deviceLogin) {}

std::uint64_t Server::Impl::addCloser(const asio::any_io_executor& ex, std::function<void()> fn) {
  std::lock_guard lock(closersMu_);
  const auto id = nextCloser_++;
  if (stopping)
    asio::post(ex, std::move(fn));
  else
    closers_.emplace(id, Closer{ex, std::move(fn)});
  return id;
}

void Server::Impl::removeCloser(std::uint64_t id) {
  std::lock_guard lock(closersMu_);
  closers_.erase(id);
}

void Server::Impl::runClosers() {
  std::map<std::uint64_t, Closer> all;
  {
    std::lock_guard lock(closersMu_);
    stopping = true;
    all.swap(closers_);
  }
  for (auto& [id, c] : all) asio::post(c.ex, std::move(c.fn));
}

UpgradeBehaviour Server::Impl::takeBehaviour() {
  std::lock_guard lock(mu);
  ++tcpCount;
  if (forcedBehaviours.empty()) return UpgradeBehaviour::Normal;
  const auto b = forcedBehaviours.front();
  forcedBehaviours.pop_front();
  return b;
}

std::optional<FileRoute> Server::Impl::takeFileRoute(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu);
  auto it = fileRoutes.find(path);
  if (it == fileRoutes.end()) return std::nullopt;
  ++fileHits[std::string(path)];
  return it->second;
}

int Server::Impl::decide(UpgradeRequest& request, bool isWebSocketUpgrade) {
  int status = 0;
  {
    std::lock_guard lock(mu);
    UpgradePolicy policy{token, versions, 0};
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path == kLinkPath && !forcedStatuses.empty()) {
      policy.forcedStatus = forcedStatuses.front();
      forcedStatuses.pop_front();
    }
    status = upgradeStatus(request, isWebSocketUpgrade, policy);
    request.index = static_cast<int>(upgrades.size()) + 1;
    request.status = status;
    request.at = std::chrono::steady_clock::now();
    upgrades.push_back(request);
  }
  cv.notify_all();
  return status;
}

Server::Impl::LinkSetup Server::Impl::linkSetup() const {
  std::lock_guard lock(mu);
  return {handshake, pingEvery};
}

std::shared_ptr<Connection::State> Server::Impl::newConnection(const UpgradeRequest& request,
                                                               std::function<void(Outgoing)> submit) {
  std::shared_ptr<Connection::State> state;
  {
    std::lock_guard lock(mu);
    state = std::make_shared<Connection::State>(static_cast<int>(conns.size()) + 1, request, opts.inboxLimit);
    state->submit = std::move(submit);
    conns.push_back(state);
  }
  cv.notify_all();
  return state;
}

namespace {

asio::awaitable<void> acceptLoop(Server::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (impl.stopping) co_return;
    if (ec) {
      impl.opts.log.warn("baglanti kabul edilemedi", "hata", ec.message());
      // Out of descriptors and the like: do not spin.
      asio::steady_timer pause(impl.ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(impl.ioc, serveSocket(impl, std::move(socket)), asio::detached);
  }
}

base::Result<tcp::endpoint> parseListen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::fail(base::errorf("dinleme adresi ADDR:PORT olmali: %q", listen));
  std::string host = listen.substr(0, colon);
  const std::string portText = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::fail(base::errorf("gecersiz port: %q", portText));
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::fail(base::errorf("gecersiz adres %q: %s", host, ec.message()));
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  auto endpoint = parseListen(impl->opts.listen);
  if (!endpoint) return base::fail(endpoint.error());
  if (impl->opts.net) {
    auto net = net::Coordinator::create(*impl->opts.net, *impl);
    if (!net) return base::fail(net.error());
    impl->net = std::move(*net);
  }
  auto deviceCA = fixtures::TestCA::create("Quarno Test Device CA");
  if (!deviceCA) return base::fail(deviceCA.error());
  impl->deviceCA.emplace(std::move(*deviceCA));

  if (!impl->opts.tlsCertPem.empty() || !impl->opts.tlsKeyPem.empty()) {
    try {
      impl->ssl.emplace(asio::ssl::context::tls_server);
      impl->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
      impl->ssl->use_certificate_chain(asio::buffer(impl->opts.tlsCertPem));
      impl->ssl->use_private_key(asio::buffer(impl->opts.tlsKeyPem), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return base::fail(base::errorf("TLS ayarlanamadi: %s", e.what()));
    }
  }

  boost::system::error_code ec;
  impl->acceptor.open(endpoint->protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::errorf("%s dinlenemiyor: %s", impl->opts.listen, ec.message()));
  const auto local = impl->acceptor.local_endpoint();
  impl->port = local.port();
  const auto addr = local.address();
  if (addr.is_unspecified())
    impl->urlHost = addr.is_v6() ? "[::1]" : "127.0.0.1";
  else
    impl->urlHost = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();

  if (impl->opts.publicHTTP) {
    for (std::size_t ti = 0; ti < impl->opts.handshake.ack.Tunnels.size(); ++ti) {
      const auto& tunnel = impl->opts.handshake.ack.Tunnels[ti];
      auto pubEndpoint = parseListen(impl->opts.publicHost + ":0");
      if (!pubEndpoint) return base::fail(pubEndpoint.error());
      Impl::PublicListener l;
      l.tunnelID = tunnel.ID;
      l.name = tunnel.Hostnames.empty() ? tunnel.ID : tunnel.Hostnames.front();
      l.kind = std::string(pub::publicKindOf(tunnel.Target));
      asio::ip::tcp::endpoint ep;
      if (l.kind == "udp") {
        l.udp = std::make_shared<asio::ip::udp::socket>(impl->ioc);
        const asio::ip::udp::endpoint udpEndpoint(pubEndpoint->address(), 0);
        l.udp->open(udpEndpoint.protocol(), ec);
        if (!ec) l.udp->bind(udpEndpoint, ec);
        if (ec) return base::fail(base::errorf("%s tuneli icin dinlenemiyor: %s", tunnel.ID, ec.message()));
        ep = tcp::endpoint(l.udp->local_endpoint().address(), l.udp->local_endpoint().port());
      } else {
        l.acceptor = std::make_unique<tcp::acceptor>(impl->ioc);
        l.acceptor->open(pubEndpoint->protocol(), ec);
        if (!ec) l.acceptor->bind(*pubEndpoint, ec);
        if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return base::fail(base::errorf("%s tuneli icin dinlenemiyor: %s", tunnel.ID, ec.message()));
        ep = l.acceptor->local_endpoint();
      }
      const auto a = ep.address();
      l.address = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
      // A raw tunnel is reached at its address, not at a web host name: the
      // agents (and the desktop's lists) learn that address with its scheme.
      if (l.kind == "tcp" || l.kind == "udp") impl->handshake.ack.Tunnels[ti].Hostnames = {l.kind + "://" + l.address};
      impl->publicListeners.push_back(std::move(l));
    }
  }

  if (!impl->opts.terminalListen.empty()) {
    auto termEndpoint = parseListen(impl->opts.terminalListen);
    if (!termEndpoint) return base::fail(termEndpoint.error());
    impl->terminalAcceptor = std::make_unique<tcp::acceptor>(impl->ioc);
    impl->terminalAcceptor->open(termEndpoint->protocol(), ec);
    if (!ec) impl->terminalAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->terminalAcceptor->bind(*termEndpoint, ec);
    if (!ec) impl->terminalAcceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::errorf("%s dinlenemiyor: %s", impl->opts.terminalListen, ec.message()));
    const auto ep = impl->terminalAcceptor->local_endpoint();
    const auto a = ep.address();
    impl->terminalAddress = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
  }

  // Last of what can fail: its loop is queued at once.
  if (impl->net && impl->net->script().stunResponder) {
    if (auto r = impl->net->startStun(addr); !r) return base::fail(r.error());
  }

  asio::co_spawn(impl->ioc, acceptLoop(*impl), asio::detached);
  if (impl->terminalAcceptor) asio::co_spawn(impl->ioc, terminalAcceptLoop(*impl), asio::detached);
  for (std::size_t i = 0; i < impl->publicListeners.size(); ++i) {
    const auto& kind = impl->publicListeners[i].kind;
    if (kind == "tcp") {
      asio::co_spawn(impl->ioc, pub::publicStreamAcceptLoop(*impl, i), asio::detached);
    } else if (kind == "udp") {
      asio::co_spawn(impl->ioc, pub::publicDatagramLoop(*impl, i), asio::detached);
    } else {
      if (!impl->visitorThreads) impl->visitorThreads = std::make_unique<VisitorThreads>(impl->opts.visitorThreads);
      asio::co_spawn(impl->ioc, publicAcceptLoop(*impl, i), asio::detached);
    }
  }
  std::promise<void> done;
  impl->stopped = done.get_future();
  impl->thread = std::thread([ioc = &impl->ioc, done = std::move(done)]() mutable {
    // Polls between messages, so that a round trip through the link is not a
    // thread wake-up longer on this side; the stand-in owns its cores.
    base::runPolling(*ioc, std::chrono::microseconds(100));
    done.set_value();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Impl& impl = *impl_;
  impl.poster->detach();
  asio::post(impl.ioc, [&impl] {
    boost::system::error_code ignored;
    impl.runClosers();
    impl.acceptor.close(ignored);
    if (impl.terminalAcceptor) impl.terminalAcceptor->close(ignored);
    for (auto& l : impl.publicListeners) {
      if (l.acceptor) l.acceptor->close(ignored);
      if (l.udp) l.udp->close(ignored);
    }
  });
  // Everything ends once its socket is closed; a stuck operation must not hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (impl.stopped.wait_until(deadline) != std::future_status::ready) impl.ioc.stop();
  impl.thread.join();
  if (impl.visitorThreads) impl.visitorThreads->finish(deadline);
}

bool Server::tls() const { return impl_->ssl.has_value(); }
std::uint16_t Server::port() const { return impl_->port; }
std::string Server::hostPort() const { return impl_->urlHost + ":" + std::to_string(impl_->port); }
std::vector<Server::PublicListener> Server::publicListeners() const {
  std::vector<PublicListener> out;
  for (const auto& l : impl_->publicListeners) out.push_back({l.tunnelID, l.name, l.address, l.kind});
  return out;
}

std::string Server::terminalAddress() const { return impl_->terminalAddress; }

std::string Server::publicAddress(std::string_view tunnelID) const {
  for (const auto& l : impl_->publicListeners)
    if (l.tunnelID == tunnelID) return l.address;
  return {};
}

std::string Server::url() const { return (tls() ? "wss://" : "ws://") + hostPort() + std::string(kLinkPath); }

void Server::setToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void Server::setAcceptedVersions(std::vector<std::string> versions) {
  std::lock_guard lock(impl_->mu);
  impl_->versions = std::move(versions);
}

void Server::setHandshake(HandshakeScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake = std::move(script);
}

void Server::setPingEvery(Millis interval) {
  std::lock_guard lock(impl_->mu);
  impl_->pingEvery = interval;
}

void Server::setDeviceCert(DeviceCertScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->deviceCert = std::move(script);
}

std::string Server::deviceCA() const { return impl_->deviceCA ? impl_->deviceCA->certPem() : std::string(); }

void Server::forceStatus(int status, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->forcedStatuses.push_back(status);
}

void Server::setDeviceLogin(DeviceHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->deviceLogin = std::move(handler);
}

std::vector<DeviceRequest> Server::deviceRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deviceRequests;
}

DeviceAnswer Server::Impl::answerDeviceLogin(DeviceRequest request) {
  DeviceHandler handler;
  {
    std::lock_guard lock(mu);
    deviceRequests.push_back(request);
    handler = deviceLogin;
  }
  cv.notify_all();
  if (!handler) return {.status = 404, .body = "not found"};
  return handler(request);
}

void Server::setFileRoute(std::string path, FileRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->fileRoutes[std::move(path)] = std::move(route);
}

void Server::removeFileRoute(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->fileRoutes.erase(path);
}

int Server::fileRequests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->fileHits.find(path);
  return it == impl_->fileHits.end() ? 0 : it->second;
}

void Server::forceBehaviour(UpgradeBehaviour behaviour, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->forcedBehaviours.push_back(behaviour);
}

base::Result<Connection> Server::awaitConnection(Millis timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connCursor < impl_->conns.size(); }))
    return base::fail(base::errorf("%v icinde yeni baglanti gelmedi", timeout));
  return Connection(impl_->conns[impl_->connCursor++]);
}

base::Result<Connection> Server::connection(int index, Millis timeout) {
  if (index < 1) return base::fail(base::errorf("gecersiz baglanti numarasi %d", index));
  const auto want = static_cast<std::size_t>(index);
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->conns.size() >= want; }))
    return base::fail(base::errorf("%d. baglanti %v icinde gelmedi", index, timeout));
  return Connection(impl_->conns[want - 1]);
}

base::Result<UpgradeRequest> Server::awaitUpgrade(Millis timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->upgradeCursor < impl_->upgrades.size(); }))
    return base::fail(base::errorf("%v icinde yukseltme istegi gelmedi", timeout));
  return impl_->upgrades[impl_->upgradeCursor++];
}

std::vector<UpgradeRequest> Server::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

int Server::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

int Server::tcpConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcpCount;
}

base::Result<void> Server::awaitConnectionCount(int n, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->conns.size()) >= n; }))
    return base::fail(base::errorf("%v icinde %d baglantiya ulasilmadi", timeout, n));
  return {};
}

std::string listenerLine(std::string_view name, std::string_view url) {
  boost::json::object o;
  o["listener"] = name;
  o["url"] = url;
  return boost::json::serialize(o);
}

}  // namespace service
