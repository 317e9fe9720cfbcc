#include "http_port.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>

namespace service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpPort::Impl {
  struct Worker {
    std::thread thread;
    int fd = -1;  // -1 once its connection is served; guarded by mu
  };

  Serve serve;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<Worker> workers;  // guarded by mu

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      reapLocked();
      auto& w = workers.emplace_back();
      w.fd = sock.native_handle();
      w.thread = std::thread([this, &w, s = std::move(sock)]() mutable {
        serve(s);
        {
          // Marked before the socket closes, so a stop never shuts down a
          // descriptor number that was handed out again.
          std::lock_guard lock(mu);
          w.fd = -1;
        }
        boost::system::error_code ignored;
        s.close(ignored);
      });
    }
  }

  void reapLocked() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->fd != -1) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  }
};

base::Result<std::unique_ptr<HttpPort>> HttpPort::start(const std::string& listen, Serve serve) {
  auto impl = std::make_unique<Impl>();
  impl->serve = std::move(serve);
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::fail(base::Error("ADDR:PORT bekleniyor: " + listen));
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(listen.substr(0, colon), ec);
  if (ec) return base::fail(base::Error("adres gecersiz: " + listen));
  const auto portText = listen.substr(colon + 1);
  unsigned port = 0;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
    return base::fail(base::Error("port gecersiz: " + listen));
  const tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::Error("dinlenemedi: " + ec.message()));
  auto* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<HttpPort>(new HttpPort(std::move(impl)));
}

HttpPort::HttpPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpPort::~HttpPort() {
  impl_->stopping = true;
  // A connection of our own wakes the blocking accept, which then sees `stopping`.
  boost::system::error_code ec;
  {
    tcp::socket wake(impl_->io);
    wake.connect(impl_->acceptor.local_endpoint(ec), ec);
  }
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor.close(ec);
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->workers)
      if (w.fd != -1) ::shutdown(w.fd, SHUT_RDWR);
    workers.splice(workers.end(), impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
}

std::string HttpPort::address() const {
  const auto ep = impl_->acceptor.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void respond(tcp::socket& sock, http::status status, std::string_view type, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
}

void respondJSON(tcp::socket& sock, http::status status, std::string body) {
  body.push_back('\n');
  respond(sock, status, "application/json", std::move(body));
}

}  // namespace service
