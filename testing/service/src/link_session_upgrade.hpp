#pragma once
// The upgrade request and its checks, up to the open link.
#include "link_session.hpp"

namespace service {
namespace session {

template <class WS>
std::function<void(Outgoing)> submitter(const std::shared_ptr<Session<WS>>& s) {
  // Once the server is gone the post is dropped with the item, whose broken
  // promise tells the waiting sender.
  return [weak = std::weak_ptr<Session<WS>>(s), poster = s->impl.poster](Outgoing item) {
    // On the I/O thread an item joins the queue at once. A failed item is
    // told later, never from inside its sender's call: a sender may submit
    // in a loop over state that the outcome changes.
    if (poster->onThread()) {
      if (auto live = weak.lock();
          live && !live->stopped && item.kind != Outgoing::Kind::Drop && item.kind != Outgoing::Kind::Freeze) {
        live->push(std::move(item));
        return;
      }
    }
    poster->post([weak, item = std::move(item)]() mutable {
      if (auto live = weak.lock())
        live->push(std::move(item));
      else
        item.finish(base::fail("baglanti kapali"));
    });
  };
}

template <class WS>
asio::awaitable<void> serveUpgrade(std::shared_ptr<Session<WS>> s) {
  Server::Impl& impl = s->impl;
  const auto closer = impl.addCloser(impl.ioc.get_executor(), [weak = std::weak_ptr<Session<WS>>(s)] {
    if (auto live = weak.lock()) {
      live->stop();
      live->closeSocket();
    }
  });
  auto& lowest = beast::get_lowest_layer(s->ws);
  lowest.expires_after(impl.opts.httpReadTimeout);

  if (auto ec = co_await StreamHandshake<typename WS::next_layer_type>::run(s->ws.next_layer())) {
    impl.opts.log.warn("TLS el sikismasi basarisiz", "hata", ec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  auto [ec, n] = co_await http::async_read(s->ws.next_layer(), buffer, parser, kTuple);
  (void)n;
  if (ec) {
    impl.opts.log.warn("istek okunamadi", "hata", ec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }
  const auto& req = parser.get();
  if (std::string_view(req.target()).starts_with(kDevicePathPrefix)) {
    co_await answerDevice(*s, req);
    impl.removeCloser(closer);
    co_return;
  }
  if (req.method() == http::verb::get) {
    if (auto route = impl.takeFileRoute(req.target())) {
      lowest.expires_never();
      co_await sendFileRoute(*s, *route);
      s->closeSocket();
      impl.removeCloser(closer);
      co_return;
    }
  }
  UpgradeRequest up;
  up.method = std::string(req.method_string());
  up.target = std::string(req.target());
  for (const auto& field : req) up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const int status = impl.decide(up, websocket::is_upgrade(req));
  if (status != 101) {
    impl.opts.log.info("yukseltme reddedildi", "durum", status, "yol", up.target);
    co_await refuse(*s, status, req.version());
    impl.removeCloser(closer);
    co_return;
  }

  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = impl.opts.httpReadTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  s->ws.read_message_max(impl.opts.maxMessageBytes);
  s->ws.auto_fragment(false);
  auto [aec] = co_await s->ws.async_accept(req, kTuple);
  if (aec) {
    impl.opts.log.warn("websocket kabul edilemedi", "hata", aec.message());
    s->closeSocket();
    impl.removeCloser(closer);
    co_return;
  }

  const auto setup = impl.linkSetup();
  s->state = impl.newConnection(up, submitter(s));
  impl.opts.log.info("baglanti kabul edildi", "baglanti", s->state->index);
  asio::co_spawn(impl.ioc, writeLoop(s), asio::detached);
  co_await serveLink(s, setup);
  impl.removeCloser(closer);
}

}  // namespace session
}  // namespace service
