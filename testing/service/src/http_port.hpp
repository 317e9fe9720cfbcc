#pragma once
// A loopback HTTP port whose connections are each served on a thread of their
// own by blocking Beast calls: the shape of the stand-in's listeners for
// people (files, screen). Finished threads are joined as new connections
// come, so a page that polls does not pile them up; stopping shuts the open
// connections down, so a client that never sends its request cannot hold
// the stop.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace service {

class HttpPort {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  // `listen` is "ADDR:PORT" (port 0: a free one).
  static base::Result<std::unique_ptr<HttpPort>> start(const std::string& listen, Serve serve);
  ~HttpPort();
  HttpPort(const HttpPort&) = delete;
  HttpPort& operator=(const HttpPort&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"

  struct Impl;

 private:
  explicit HttpPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One whole answer with "Connection: close".
void respond(boost::asio::ip::tcp::socket& sock, boost::beast::http::status status, std::string_view type,
             std::string body);
// A JSON text, ended by a new line for the terminal that runs curl.
void respondJSON(boost::asio::ip::tcp::socket& sock, boost::beast::http::status status, std::string body);

}  // namespace service
