#pragma once
// A loopback WebSocket server for the link tests: plain or TLS, with a
// scripted behaviour per connection. It runs its own io_context on its own
// thread, like a real peer would. Its WebSocket side is compiled once, in
// link_test_server_support.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs `fn` (returning an awaitable) on `io` until it finishes, and returns its result.
template <class F>
auto runOn(asio::io_context& io, F fn) {
  auto future = asio::co_spawn(io, fn(), asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return future.get();
}

struct Received {
  bool text = false;
  std::string data;
};

// The server side of one connection, as a script sees it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // Empty once the connection ended.
  virtual asio::awaitable<std::optional<Received>> read() = 0;
  virtual asio::awaitable<bool> send(bool text, std::string data) = 0;
  virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void drop() = 0;
};

using Script = std::function<asio::awaitable<void>(ServerConn&)>;

struct ServerOptions {
  std::shared_ptr<asio::ssl::context> tls;  // null: plain
  int refuseStatus = 0;                      // answer the upgrade with this status instead
  bool plainHttp = false;                    // answer anything with a plain HTTP 400
  bool silent = false;                       // accept TCP and never answer
  Script script;                             // default: collect messages until the peer closes

  static ServerOptions withTls(std::shared_ptr<asio::ssl::context> ctx) {
    ServerOptions o;
    o.tls = std::move(ctx);
    return o;
  }
  static ServerOptions refusing(int status) {
    ServerOptions o;
    o.refuseStatus = status;
    return o;
  }
  static ServerOptions answeringPlainHttp() {
    ServerOptions o;
    o.plainHttp = true;
    return o;
  }
  static ServerOptions silentPeer() {
    ServerOptions o;
    o.silent = true;
    return o;
  }
  static ServerOptions scripted(Script s) {
    ServerOptions o;
    o.script = std::move(s);
    return o;
  }
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options);
  ~TestServer();

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) +
           "/_tunnel/v1/connect";
  }

  // Headers of the last upgrade request (names in lower case), with ":target" the request target.
  std::map<std::string, std::string> lastRequest() const {
    std::lock_guard lock(mu_);
    return request_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t receivedCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Waits until `n` messages arrived; false after `limit`.
  bool waitForMessages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }
  // Called by scripts to record what they read.
  void record(Received r) {
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
  template <class Ws>
  asio::awaitable<void> serveWs(Ws& ws);

  ServerOptions options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::string> request_;
  std::vector<Received> received_;
  int connections_ = 0;
};

// A test CA with server certificates, made with the openssl command line in a
// fresh temporary folder.
class TestPki {
 public:
  TestPki() {
    char pattern[] = "/tmp/link-pki-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=LinkTestCA"
              " -keyout ca.key -out ca.pem") &&
          issue("localhost", "DNS:localhost,IP:127.0.0.1") && issue("other", "DNS:other.example") &&
          run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
              " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout self.key -out self.pem");
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A server context with `name`.pem / `name`.key ("localhost", "other", "self").
  std::shared_ptr<asio::ssl::context> serverContext(const std::string& name) const {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(path(name + ".pem"));
    ctx->use_private_key_file(path(name + ".key"), asio::ssl::context::pem);
    return ctx;
  }

 private:
  bool run(const std::string& command) const {
    const std::string line = "cd " + dir_ + " && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool issue(const std::string& name, const std::string& san) const {
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << san << "\n";
    return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
               name + ".key -out " + name + ".csr") &&
           run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
               name + ".ext -out " + name + ".pem");
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace linktest

