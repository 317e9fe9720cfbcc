#pragma once
// A tiny WebSocket client for the stand-in's own tests: dials with chosen
// headers (plain or TLS with a given CA), sends and reads messages, each
// operation bounded by a time-out on a private io_context. The WebSocket
// streams are compiled once for all tests, each kind in a file of its own
// (test_client_plain_support.cpp, test_client_tls_support.cpp).
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

// One WebSocket stream of either kind; every call runs to its end or its
// time-out and sets `error`.
class Streams {
 public:
  virtual ~Streams() = default;
  // Connects, shakes hands and upgrades; the upgrade answer's status, or 0.
  virtual int dial(const DialOptions& o, beast::error_code& error) = 0;
  virtual std::optional<Received> read(std::chrono::milliseconds timeout, beast::error_code& error) = 0;
  virtual void write(const std::string& data, bool text, std::chrono::milliseconds timeout, beast::error_code& error) = 0;
  virtual void close(websocket::close_reason why, std::chrono::milliseconds timeout, beast::error_code& error) = 0;
  virtual websocket::close_reason reason() = 0;
};
std::unique_ptr<Streams> plainStreams();
std::unique_ptr<Streams> tlsStreams(const std::string& caPem);

class Client {
 public:
  // The HTTP status of the upgrade answer (101 when the link is open), or 0
  // when no answer came; `error` says why when not 101.
  int status = 0;
  beast::error_code error;

  static std::unique_ptr<Client> dial(const DialOptions& o) {
    auto c = std::unique_ptr<Client>(new Client(o));
    c->status = c->streams_->dial(c->opts_, c->error);
    return c;
  }

  bool open() const { return status == 101; }

  beast::error_code sendText(const std::string& text) { return write(text, true); }
  beast::error_code sendBinary(const std::string& bytes) { return write(bytes, false); }

  // The next message; an error (closed, time-out ...) in `error`.
  std::optional<Received> read(std::chrono::milliseconds timeout = 5s) { return streams_->read(timeout, error); }

  beast::error_code close(std::uint16_t code, const std::string& reason = {}) {
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), reason.size());
    streams_->close(why, opts_.timeout, error);
    return error;
  }

  websocket::close_reason closeReason() { return streams_->reason(); }

 private:
  explicit Client(DialOptions o)
      : opts_(std::move(o)), streams_(opts_.caPem.empty() ? plainStreams() : tlsStreams(opts_.caPem)) {}

  beast::error_code write(const std::string& data, bool text) {
    streams_->write(data, text, opts_.timeout, error);
    return error;
  }

  DialOptions opts_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace testclient
