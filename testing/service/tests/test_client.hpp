#pragma once
// A tiny WebSocket client for the stand-in's own tests: dials with chosen
// headers (plain or TLS with a given CA), sends and reads messages, each
// operation bounded by a time-out on a private io_context. The WebSocket
// streams live in test_client_support.cpp, compiled once for every test.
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

class Client {
 public:
  // The HTTP status of the upgrade answer (101 when the link is open), or 0
  // when no answer came; `error` says why when not 101.
  int status = 0;
  beast::error_code error;

  static std::unique_ptr<Client> dial(const DialOptions& o);
  ~Client();

  bool open() const { return status == 101; }

  beast::error_code sendText(const std::string& text) { return write(text, true); }
  beast::error_code sendBinary(const std::string& bytes) { return write(bytes, false); }

  // The next message; an error (closed, time-out ...) in `error`.
  std::optional<Received> read(std::chrono::milliseconds timeout = 5s);
  beast::error_code close(std::uint16_t code, const std::string& reason = {});
  websocket::close_reason closeReason();

 private:
  struct Streams;
  explicit Client(DialOptions o);
  beast::error_code write(const std::string& data, bool text);
  void connect();

  DialOptions opts_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace testclient
