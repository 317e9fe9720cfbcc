#include "link_test_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace linktest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

template <class Ws>
class Conn final : public ServerConn {
 public:
  explicit Conn(Ws& ws) : ws_(ws) {}
  asio::awaitable<std::optional<Received>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    if (ec) co_return std::nullopt;
    co_return Received{ws_.got_text(), beast::buffers_to_string(buf.data())};
  }
  asio::awaitable<bool> send(bool text, std::string data) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    co_return !ec;
  }
  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason));
    co_await ws_.async_close(why, kTuple);
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  Ws& ws_;
};

}  // namespace

TestServer::TestServer(ServerOptions options)
    : options_(std::move(options)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}


asio::awaitable<void> TestServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestServer::serve(tcp::socket socket) {
  if (options_.silent) {
    held_.push_back(std::move(socket));
    co_return;
  }
  if (options_.plainHttp) {
    char scratch[512];
    co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    static const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    co_return;
  }
  if (options_.tls) {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *options_.tls);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serveWs(ws);
  } else {
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await serveWs(ws);
  }
}

template <class Ws>
asio::awaitable<void> TestServer::serveWs(Ws& ws) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
  if (ec) co_return;
  {
    std::lock_guard lock(mu_);
    request_.clear();
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request_[name] = std::string(field.value());
    }
    request_[":target"] = std::string(req.target());
  }
  if (options_.refuseStatus != 0) {
    http::response<http::string_body> res{static_cast<http::status>(options_.refuseStatus), req.version()};
    res.body() = "refused";
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, kTuple);
    co_return;
  }
  ws.read_message_max(64 << 20);
  auto [acceptEc] = co_await ws.async_accept(req, kTuple);
  if (acceptEc) co_return;
  Conn<Ws> conn(ws);
  if (options_.script) {
    co_await options_.script(conn);
    co_return;
  }
  while (auto message = co_await conn.read()) record(std::move(*message));
}

}  // namespace linktest
