#pragma once
// The test client's stream of one kind; included by the plain and the TLS
// support file only, so each compiles one instantiation.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <type_traits>

#include "test_client.hpp"

namespace testclient {

namespace http = beast::http;
using tcp = asio::ip::tcp;

// `Lowest` is beast::tcp_stream or beast::ssl_stream over it.
template <class Lowest>
class StreamsOf final : public Streams {
  static constexpr bool kTls = !std::is_same_v<Lowest, beast::tcp_stream>;

 public:
  StreamsOf() requires(!kTls) : ws_(ioc_) {}
  explicit StreamsOf(const std::string& caPem) requires kTls : ssl_(makeContext(caPem)), ws_(ioc_, ssl_) {}

  int dial(const DialOptions& o, beast::error_code& error) override {
    const auto colon = o.hostPort.rfind(':');
    tcp::resolver resolver(ioc_);
    auto endpoints = resolver.resolve(o.hostPort.substr(0, colon), o.hostPort.substr(colon + 1), error);
    if (error) return 0;
    run(error, o.timeout, [&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(endpoints, [&, done](beast::error_code ec, auto) {
        error = ec;
        done();
      });
    });
    if (error) return 0;
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      SSL_set_tlsext_host_name(tls.native_handle(), o.serverName.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(o.serverName));
      run(error, o.timeout, [&](auto done) {
        tls.async_handshake(asio::ssl::stream_base::client, [&, done](beast::error_code ec) {
          error = ec;
          done();
        });
      });
      if (error) return 0;
    }
    websocket::response_type res;
    run(error, o.timeout, [&](auto done) {
      ws_.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
        if (o.token) req.set(http::field::authorization, "Bearer " + *o.token);
        if (o.version) req.set("X-Tunnel-Client-Version", *o.version);
      }));
      ws_.async_handshake(res, o.hostPort, o.path, [&, done](beast::error_code ec) {
        error = ec;
        done();
      });
    });
    const int status = res.result_int();
    return error && status == 101 ? 0 : status;
  }

  std::optional<Received> read(std::chrono::milliseconds timeout, beast::error_code& error) override {
    beast::flat_buffer buf;
    std::optional<Received> out;
    run(error, timeout, [&](auto done) {
      ws_.async_read(buf, [&, done](beast::error_code ec, std::size_t) {
        error = ec;
        if (!ec) out = Received{!ws_.got_text(), beast::buffers_to_string(buf.data())};
        done();
      });
    });
    return out;
  }

  void write(const std::string& data, bool text, std::chrono::milliseconds timeout, beast::error_code& error) override {
    run(error, timeout, [&](auto done) {
      ws_.text(text);
      ws_.async_write(asio::buffer(data), [&, done](beast::error_code ec, std::size_t) {
        error = ec;
        done();
      });
    });
  }

  void close(websocket::close_reason why, std::chrono::milliseconds timeout, beast::error_code& error) override {
    run(error, timeout, [&](auto done) {
      ws_.async_close(why, [&, done](beast::error_code ec) {
        error = ec;
        done();
      });
    });
  }

  websocket::close_reason reason() override { return ws_.reason(); }

 private:
  static asio::ssl::context makeContext(const std::string& caPem) {
    asio::ssl::context ssl(asio::ssl::context::tls_client);
    ssl.add_certificate_authority(asio::buffer(caPem));
    ssl.set_verify_mode(asio::ssl::verify_peer);
    return ssl;
  }

  // Starts one operation and runs it to its end or the time-out; a timed-out
  // operation is cancelled by closing the socket, and reports timed_out.
  template <class Start>
  void run(beast::error_code& error, std::chrono::milliseconds timeout, Start start) {
    bool finished = false;
    start([&finished] { finished = true; });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!finished) {
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      error = asio::error::timed_out;
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  websocket::stream<Lowest> ws_;
};

}  // namespace testclient
