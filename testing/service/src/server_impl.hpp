#pragma once
// The server's shared state: the I/O thread, the listener, the test's
// settings and what was recorded. Only server.cpp and session.cpp see it.
//
// Threads: the I/O thread (`ioc`) runs the links, the listeners and the
// public WebSocket and stream tunnels; public HTTP visitors run on
// `visitorThreads`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection_state.hpp"
#include "fixtures/test_ca.hpp"
#include "poster.hpp"
#include "public_side.hpp"
#include "service/service.hpp"
#include "visitor_threads.hpp"

namespace service {

namespace net {
class Coordinator;
}

struct Server::Impl {
  explicit Impl(Options options);

  const Options opts;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::optional<boost::asio::ssl::context> ssl;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>(ioc);
  std::thread thread;
  // Made at start when a tunnel has a public HTTP listener.
  std::unique_ptr<VisitorThreads> visitorThreads;
  std::future<void> stopped;
  std::string urlHost;
  std::uint16_t port = 0;
  // The private-network coordinator; none while it is off. Made at start.
  std::shared_ptr<net::Coordinator> net;

  // The test's settings and the records, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string token;
  std::vector<std::string> versions;
  HandshakeScript handshake;
  Millis pingEvery{0};
  DeviceCertScript deviceCert;
  DeviceHandler deviceLogin;
  std::vector<DeviceRequest> deviceRequests;
  std::deque<int> forcedStatuses;
  std::deque<UpgradeBehaviour> forcedBehaviours;
  std::vector<UpgradeRequest> upgrades;
  std::size_t upgradeCursor = 0;
  std::map<std::string, FileRoute, std::less<>> fileRoutes;
  std::map<std::string, int, std::less<>> fileHits;
  std::vector<std::shared_ptr<Connection::State>> conns;
  std::size_t connCursor = 0;
  int tcpCount = 0;

  // One loopback listener per tunnel of the ack, made at start and fixed afterwards.
  struct PublicListener {
    std::string tunnelID;
    std::string name;  // the tunnel's first host name
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;  // "http" and "tcp"
    std::string kind = "http";                                  // "http", "tcp" or "udp"
    std::shared_ptr<boost::asio::ip::udp::socket> udp;          // "udp"
    std::string address;  // "127.0.0.1:PORT"
  };
  std::vector<PublicListener> publicListeners;
  // The terminal listener, when asked for.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> terminalAcceptor;
  std::string terminalAddress;
  pub::PublicSide publicSide;

  // How to end every open socket at shutdown, each on the thread its socket
  // belongs to. Any thread; a closer added once the server stops runs at once.
  std::uint64_t addCloser(const boost::asio::any_io_executor& ex, std::function<void()> fn);
  void removeCloser(std::uint64_t id);
  // Sets `stopping` and hands every closer to its thread.
  void runClosers();
  std::atomic<bool> stopping{false};

  // Counts a new TCP connection and takes the behaviour forced on it.
  UpgradeBehaviour takeBehaviour();
  // The route of a request target (its query ignored), counted as a hit; none when unscripted.
  std::optional<FileRoute> takeFileRoute(std::string_view target);
  // Decides the answer to an upgrade request and records both.
  int decide(UpgradeRequest& request, bool isWebSocketUpgrade);

  // Signs device certificate requests; made at start.
  std::optional<fixtures::TestCA> deviceCA;
  // The answer to a "device_cert_request" text and when it leaves; none for silence.
  struct DeviceCertAnswer {
    std::string text;
    Millis delay{0};
  };
  std::optional<DeviceCertAnswer> answerDeviceCert(std::string_view request) const;

  struct LinkSetup {
    HandshakeScript script;
    Millis pingEvery{0};
  };
  LinkSetup linkSetup() const;
  // Records a sign-in request and gives the scripted answer (404 without a script).
  DeviceAnswer answerDeviceLogin(DeviceRequest request);
  // Makes and publishes the state of a new link.
  std::shared_ptr<Connection::State> newConnection(const UpgradeRequest& request,
                                                   std::function<void(Outgoing)> submit);

 private:
  struct Closer {
    boost::asio::any_io_executor ex;
    std::function<void()> fn;
  };
  std::mutex closersMu_;
  std::map<std::uint64_t, Closer> closers_;
  std::uint64_t nextCloser_ = 0;
};

// Serves one accepted TCP connection to its end (serve_socket.cpp).
boost::asio::awaitable<void> serveSocket(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
// The link over plain TCP (session_plain.cpp) and over TLS (session_tls.cpp).
boost::asio::awaitable<void> servePlain(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> serveTls(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
// The next connection of a public listener, its socket made on `home`,
// after a pause when accepting fails; none once the server stops
// (public_http1.cpp).
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> nextVisitor(Server::Impl& impl,
                                                                                 boost::asio::ip::tcp::acceptor& acceptor,
                                                                                 boost::asio::io_context& home);
// Accepts the visitors of one public listener (public_http1.cpp).
boost::asio::awaitable<void> publicAcceptLoop(Server::Impl& impl, std::size_t listener);
// A visitor speaking HTTP/2 from its first byte (public_h2.cpp), on the
// thread of `home`; `preread` holds the bytes already read from it.
boost::asio::awaitable<void> serveH2(Server::Impl& impl, std::shared_ptr<Poster> home, boost::asio::ip::tcp::socket socket,
                                     std::string tunnelID, std::string preread);

}  // namespace service
