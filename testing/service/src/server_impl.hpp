#pragma once
// The server's shared state: the I/O thread, the listener, the test's
// settings and what was recorded. Only server.cpp and session.cpp see it.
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

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connection_state.hpp"
#include "public_side.hpp"
#include "service/service.hpp"

namespace service {

// Posts work to the I/O thread for as long as the server lives; afterwards
// the work is dropped (its promise breaks, which the waiting test sees).
class Poster {
 public:
  explicit Poster(boost::asio::io_context& ioc) : ioc_(&ioc) {}
  void post(std::function<void()> fn);
  void detach();

 private:
  std::mutex mu_;
  boost::asio::io_context* ioc_;
};

struct Server::Impl {
  explicit Impl(Options options);

  const Options opts;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::optional<boost::asio::ssl::context> ssl;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>(ioc);
  std::thread thread;
  std::future<void> stopped;
  std::string urlHost;
  std::uint16_t port = 0;

  // The test's settings and the records, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string token;
  std::vector<std::string> versions;
  HandshakeScript handshake;
  Millis pingEvery{0};
  std::deque<int> forcedStatuses;
  std::deque<UpgradeBehaviour> forcedBehaviours;
  std::vector<UpgradeRequest> upgrades;
  std::size_t upgradeCursor = 0;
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
  pub::PublicSide publicSide;  // I/O thread only

  // I/O thread only: how to end every open socket at shutdown.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t nextCloser = 0;
  bool stopping = false;

  std::uint64_t addCloser(std::function<void()> fn);
  void removeCloser(std::uint64_t id);

  // Counts a new TCP connection and takes the behaviour forced on it.
  UpgradeBehaviour takeBehaviour();
  // Decides the answer to an upgrade request and records both.
  int decide(UpgradeRequest& request, bool isWebSocketUpgrade);

  struct LinkSetup {
    HandshakeScript script;
    Millis pingEvery{0};
  };
  LinkSetup linkSetup() const;
  // Makes and publishes the state of a new link.
  std::shared_ptr<Connection::State> newConnection(const UpgradeRequest& request,
                                                   std::function<void(Outgoing)> submit);
};

// Serves one accepted TCP connection to its end (serve_socket.cpp).
boost::asio::awaitable<void> serveSocket(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
// The link over plain TCP (session_plain.cpp) and over TLS (session_tls.cpp).
boost::asio::awaitable<void> servePlain(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> serveTls(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
// The next connection of a public listener, after a pause when accepting
// fails; none once the server stops (public_http1.cpp).
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> nextVisitor(Server::Impl& impl,
                                                                                 boost::asio::ip::tcp::acceptor& acceptor);
// Accepts the visitors of one public listener (public_http1.cpp).
boost::asio::awaitable<void> publicAcceptLoop(Server::Impl& impl, std::size_t listener);
// A visitor speaking HTTP/2 from its first byte (public_h2.cpp); `preread` holds
// the bytes already read from it.
boost::asio::awaitable<void> serveH2(Server::Impl& impl, boost::asio::ip::tcp::socket socket, std::string tunnelID,
                                     std::string preread);

}  // namespace service
