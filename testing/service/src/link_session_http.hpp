#pragma once
// The plain HTTP answers on the link's port: refusals, the browser sign-in
// endpoints and prepared file downloads.
#include "link_session.hpp"

namespace service {
namespace session {

template <class WS>
asio::awaitable<void> refuse(Session<WS>& s, int status, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(refusalText(status));
  res.prepare_payload();
  co_await http::async_write(s.ws.next_layer(), res, kTuple);
  s.closeSocket();
}

// A request to the browser sign-in endpoints: the scripted answer, after its
// delay, then the connection ends.
template <class WS>
asio::awaitable<void> answerDevice(Session<WS>& s, const http::request<http::string_body>& req) {
  DeviceRequest dr;
  dr.path = std::string(req.target());
  dr.body = req.body();
  dr.at = std::chrono::steady_clock::now();
  DeviceAnswer answer = s.impl.answerDeviceLogin(std::move(dr));
  if (answer.delay.count() > 0) {
    beast::get_lowest_layer(s.ws).expires_never();
    asio::steady_timer wait(s.impl.ioc, answer.delay);
    co_await wait.async_wait(kTuple);
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
  res.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(false);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  beast::get_lowest_layer(s.ws).expires_after(s.impl.opts.httpReadTimeout);
  co_await http::async_write(s.ws.next_layer(), res, kTuple);
  s.closeSocket();
}

template <class WS>
asio::awaitable<void> sendFileRoute(Session<WS>& s, const FileRoute& route) {
  auto& stream = s.ws.next_layer();
  co_await writeFileRoute(stream, route, [&stream]() -> asio::awaitable<void> {
    char sink[512];
    for (;;) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      (void)rn;
      if (rec) co_return;
    }
  });
}

}  // namespace session
}  // namespace service
