#pragma once
// The answer to a GET of a scripted file route on the link's listener: the
// head, then the body from memory or from a file, paced and stalled or cut
// as the route says. Included by link_session.hpp (plain and TLS units).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/sprintf.hpp"
#include "service/service.hpp"

namespace service::session {

inline std::string fileRouteHead(const FileRoute& route, std::uint64_t length) {
  const std::string reason = route.status == 200 ? "OK" : "Scripted";
  return base::sprintf(
      "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
      "Connection: close\r\n\r\n",
      route.status, reason, static_cast<std::int64_t>(length));
}

// Writes the answer on `stream`; `hold` is awaited where a stalled route
// stops (it ends when the peer or the server closes the connection).
template <class Stream, class Hold>
boost::asio::awaitable<void> writeFileRoute(Stream& stream, const FileRoute& route, Hold hold) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  std::ifstream file;
  std::uint64_t length = route.body.size();
  if (!route.file.empty()) {
    file.open(route.file, std::ios::binary | std::ios::ate);
    length = file ? static_cast<std::uint64_t>(file.tellg()) : 0;
    file.seekg(0);
  }
  if (route.status != 200) length = 0;
  const std::string head = fileRouteHead(route, length);
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), tuple);
  (void)hn;
  if (hec) co_return;

  std::uint64_t limit = length;
  if (route.stallAfter) limit = std::min(limit, *route.stallAfter);
  if (route.cutAfter) limit = std::min(limit, *route.cutAfter);
  std::vector<char> buf(64 * 1024);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::uint64_t sent = 0;
  while (sent < limit) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - sent));
    if (route.rate > 0)
      n = std::min<std::size_t>(n, static_cast<std::size_t>(std::max<std::int64_t>(route.rate / 10, 1)));
    if (!route.file.empty()) {
      file.read(buf.data(), static_cast<std::streamsize>(n));
      n = static_cast<std::size_t>(file.gcount());
      if (n == 0) break;
    } else {
      std::memcpy(buf.data(), route.body.data() + sent, n);
    }
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), tuple);
    (void)w;
    if (ec) co_return;
    sent += n;
    if (route.rate > 0) {
      pace.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 / route.rate));
      co_await pace.async_wait(tuple);
    }
  }
  if (route.stallAfter && !route.cutAfter) co_await hold();
}

}  // namespace service::session
