#pragma once
// A tiny WebSocket client for the stand-in's own tests: dials with chosen
// headers (plain or TLS with a given CA), sends and reads messages, each
// operation bounded by a time-out on a private io_context.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace testclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct DialOptions {
  std::string hostPort{};  // "127.0.0.1:port"
  std::string path = "/_tunnel/v1/connect";
  std::optional<std::string> token = "test-token";
  std::optional<std::string> version = "0.1.0";
  std::string caPem{};  // non-empty: TLS, verified against this CA for `serverName`
  std::string serverName = "localhost";
  std::chrono::milliseconds timeout = 5s;
};

struct Received {
  bool binary = false;
  std::string data;
};

class Client {
 public:
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // The HTTP status of the upgrade answer (101 when the link is open), or 0
  // when no answer came; `error` says why when not 101.
  int status = 0;
  beast::error_code error;

  static std::unique_ptr<Client> dial(const DialOptions& o) {
    auto c = std::unique_ptr<Client>(new Client(o));
    c->connect();
    return c;
  }

  bool open() const { return status == 101; }

  beast::error_code sendText(const std::string& text) { return write(text, true); }
  beast::error_code sendBinary(const std::string& bytes) { return write(bytes, false); }

  // The next message; an error (closed, time-out ...) in `error`.
  std::optional<Received> read(std::chrono::milliseconds timeout = 5s) {
    beast::flat_buffer buf;
    std::optional<Received> out;
    run(timeout, [&](auto& ws, auto done) {
      ws.async_read(buf, [&, done](beast::error_code ec, std::size_t) {
        error = ec;
        if (!ec) out = Received{!ws.got_text(), beast::buffers_to_string(buf.data())};
        done();
      });
    });
    return out;
  }

  beast::error_code close(std::uint16_t code, const std::string& reason = {}) {
    run(opts_.timeout, [&](auto& ws, auto done) {
      websocket::close_reason why(code);
      why.reason.assign(reason.data(), reason.size());
      ws.async_close(why, [&, done](beast::error_code ec) {
        error = ec;
        done();
      });
    });
    return error;
  }

  websocket::close_reason closeReason() {
    websocket::close_reason out;
    visit([&](auto& ws) { out = ws.reason(); });
    return out;
  }

 private:
  explicit Client(DialOptions o) : opts_(std::move(o)), ssl_(asio::ssl::context::tls_client) {
    if (opts_.caPem.empty()) {
      plain_.emplace(ioc_);
    } else {
      ssl_.add_certificate_authority(asio::buffer(opts_.caPem));
      ssl_.set_verify_mode(asio::ssl::verify_peer);
      tls_.emplace(ioc_, ssl_);
    }
  }

  template <class Start>
  void run(std::chrono::milliseconds timeout, Start start) {
    bool finished = false;
    visit([&](auto& ws) { start(ws, [&finished] { finished = true; }); });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!finished) {
      visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
      ioc_.restart();
      ioc_.run();
      error = asio::error::timed_out;
    }
  }

  beast::error_code write(const std::string& data, bool text) {
    run(opts_.timeout, [&](auto& ws, auto done) {
      ws.text(text);
      ws.async_write(asio::buffer(data), [&, done](beast::error_code ec, std::size_t) {
        error = ec;
        done();
      });
    });
    return error;
  }

  void connect() {
    const auto colon = opts_.hostPort.rfind(':');
    const std::string host = opts_.hostPort.substr(0, colon);
    const std::string port = opts_.hostPort.substr(colon + 1);
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(host, port, error);
    if (error) return;
    run(opts_.timeout, [&](auto& ws, auto done) {
      beast::get_lowest_layer(ws).async_connect(endpoints, [&, done](beast::error_code ec, auto) {
        error = ec;
        done();
      });
    });
    if (error) return;
    if (TlsWS* tls = tls_ ? &*tls_ : nullptr) {
      SSL_set_tlsext_host_name(tls->next_layer().native_handle(), opts_.serverName.c_str());
      tls->next_layer().set_verify_callback(asio::ssl::host_name_verification(opts_.serverName));
      run(opts_.timeout, [&](auto&, auto done) {
        tls->next_layer().async_handshake(asio::ssl::stream_base::client, [&, done](beast::error_code ec) {
          error = ec;
          done();
        });
      });
      if (error) return;
    }
    websocket::response_type res;
    run(opts_.timeout, [&](auto& ws, auto done) {
      ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
        if (opts_.token) req.set(http::field::authorization, "Bearer " + *opts_.token);
        if (opts_.version) req.set("X-Tunnel-Client-Version", *opts_.version);
      }));
      ws.async_handshake(res, opts_.hostPort, opts_.path, [&, done](beast::error_code ec) {
        error = ec;
        done();
      });
    });
    status = res.result_int();
    if (error && status == 101) status = 0;
  }

  DialOptions opts_;
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  std::optional<PlainWS> plain_;
  std::optional<TlsWS> tls_;

  template <class F>
  void visit(F&& f) {
    if (plain_)
      f(*plain_);
    else
      f(*tls_);
  }
};

}  // namespace testclient
