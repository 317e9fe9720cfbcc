#include "test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace testclient {

namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Client::Streams {
  using PlainWS = websocket::stream<beast::tcp_stream>;
  using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::optional<PlainWS> plain;
  std::optional<TlsWS> tls;

  template <class F>
  void visit(F&& f) {
    if (plain)
      f(*plain);
    else
      f(*tls);
  }

  // Starts one operation and runs it to its end or the time-out; a timed-out
  // operation is cancelled by closing the socket, and reports timed_out.
  template <class Start>
  void run(beast::error_code& error, std::chrono::milliseconds timeout, Start start) {
    bool finished = false;
    visit([&](auto& ws) { start(ws, [&finished] { finished = true; }); });
    ioc.restart();
    ioc.run_for(timeout);
    if (!finished) {
      visit([](auto& ws) { beast::get_lowest_layer(ws).close(); });
      ioc.restart();
      ioc.run();
      error = asio::error::timed_out;
    }
  }
};

std::unique_ptr<Client> Client::dial(const DialOptions& o) {
  auto c = std::unique_ptr<Client>(new Client(o));
  c->connect();
  return c;
}

Client::Client(DialOptions o) : opts_(std::move(o)), streams_(std::make_unique<Streams>()) {
  if (opts_.caPem.empty()) {
    streams_->plain.emplace(streams_->ioc);
  } else {
    streams_->ssl.add_certificate_authority(asio::buffer(opts_.caPem));
    streams_->ssl.set_verify_mode(asio::ssl::verify_peer);
    streams_->tls.emplace(streams_->ioc, streams_->ssl);
  }
}

Client::~Client() = default;

std::optional<Received> Client::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buf;
  std::optional<Received> out;
  streams_->run(error, timeout, [&](auto& ws, auto done) {
    ws.async_read(buf, [&, done](beast::error_code ec, std::size_t) {
      error = ec;
      if (!ec) out = Received{!ws.got_text(), beast::buffers_to_string(buf.data())};
      done();
    });
  });
  return out;
}

beast::error_code Client::close(std::uint16_t code, const std::string& reason) {
  streams_->run(error, opts_.timeout, [&](auto& ws, auto done) {
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), reason.size());
    ws.async_close(why, [&, done](beast::error_code ec) {
      error = ec;
      done();
    });
  });
  return error;
}

websocket::close_reason Client::closeReason() {
  websocket::close_reason out;
  streams_->visit([&](auto& ws) { out = ws.reason(); });
  return out;
}

beast::error_code Client::write(const std::string& data, bool text) {
  streams_->run(error, opts_.timeout, [&](auto& ws, auto done) {
    ws.text(text);
    ws.async_write(asio::buffer(data), [&, done](beast::error_code ec, std::size_t) {
      error = ec;
      done();
    });
  });
  return error;
}

void Client::connect() {
  const auto colon = opts_.hostPort.rfind(':');
  const std::string host = opts_.hostPort.substr(0, colon);
  const std::string port = opts_.hostPort.substr(colon + 1);
  tcp::resolver resolver(streams_->ioc);
  auto endpoints = resolver.resolve(host, port, error);
  if (error) return;
  streams_->run(error, opts_.timeout, [&](auto& ws, auto done) {
    beast::get_lowest_layer(ws).async_connect(endpoints, [&, done](beast::error_code ec, auto) {
      error = ec;
      done();
    });
  });
  if (error) return;
  if (auto* tls = streams_->tls ? &*streams_->tls : nullptr) {
    SSL_set_tlsext_host_name(tls->next_layer().native_handle(), opts_.serverName.c_str());
    tls->next_layer().set_verify_callback(asio::ssl::host_name_verification(opts_.serverName));
    streams_->run(error, opts_.timeout, [&](auto&, auto done) {
      tls->next_layer().async_handshake(asio::ssl::stream_base::client, [&, done](beast::error_code ec) {
        error = ec;
        done();
      });
    });
    if (error) return;
  }
  websocket::response_type res;
  streams_->run(error, opts_.timeout, [&](auto& ws, auto done) {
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

}  // namespace testclient
