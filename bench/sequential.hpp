#pragma once
// One request at a time on one connection: the latency of each exchange, for
// the tails that a loaded run hides (a socket waiting for an acknowledgement
// shows up as a few requests taking tens of milliseconds).
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bench {

struct Spread {
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
  std::size_t over10ms = 0;
  std::size_t count = 0;
};

inline Spread spreadOf(std::vector<double> ms) {
  Spread s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = ms.back();
  s.over10ms = static_cast<std::size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 10; }));
  s.count = ms.size();
  return s;
}

// `count` GETs of `path` on one keep-alive connection to 127.0.0.1:`port`,
// after one untimed warm-up; the time of each in milliseconds.
inline base::Result<std::vector<double>> sequentialGets(std::uint16_t port, const std::string& path, int count) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return base::fail("connect: " + ec.message());
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  boost::beast::flat_buffer buf;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i <= count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    http::write(sock, req, ec);
    if (ec) return base::fail("write: " + ec.message());
    http::response<http::string_body> res;
    http::read(sock, buf, res, ec);
    if (ec) return base::fail("read: " + ec.message());
    if (res.result_int() != 200) return base::fail("status " + std::to_string(res.result_int()));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (i > 0) out.push_back(took.count());
  }
  return out;
}

}  // namespace bench
